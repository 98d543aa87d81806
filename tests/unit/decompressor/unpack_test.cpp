// Kernel image unpacking: made-up kernels in frames made with liblz4, run
// through one checker, with guard pages after the payload and around the
// output; and the build's own payload unpacked at several virtual offsets.
#include <gtest/gtest.h>
#include <lz4.h>

#include <boot/payload_constants.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "decompressor/mm/heap.h"
#include "decompressor/unpack.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "guarded_buffer.h"
#include "readelf_view.h"
#include "reloc_check.h"

namespace {

// The magic of the LZ4 legacy frame format, in which a block holds up to 8 MiB of decoded data and
// follows a 32-bit word with its compressed size.
constexpr uint32_t MAGIC = 0x184C2102;
constexpr uint64_t MIB = 1u << 20;
// The link address, 16 MiB. A virt_addr equal to it means no relocation, and otherwise the
// difference is the delta added to the fields. LINK_VIRT is the same place in the high mapping
// that starts at 0xffffffff80000000.
constexpr uint64_t LINK = 0x1000000;
constexpr uint64_t LINK_VIRT = 0xffffffff81000000ull;

using bytes = std::vector<uint8_t>;

// memcpy allows fields at odd offsets, such as the relocation at 0xfffd. Bytes go in host order,
// little-endian on x86. Nothing checks bounds, so off plus the field size must stay within b.
void put_u16(bytes& b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); }
void put_u32(bytes& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
void put_u64(bytes& b, size_t off, uint64_t v) { std::memcpy(b.data() + off, &v, 8); }
bytes le32(uint32_t v) {
    bytes b(4);
    put_u32(b, 0, v);
    return b;
}

// --- Made-up kernels --------------------------------------------------------

struct segment {
    // An ELF segment type: 1 is PT_LOAD, 4 is PT_NOTE.
    uint32_t type;
    uint64_t offset, paddr, filesz, align;
};

// The values index the lists array in build_decoded, so a new kind needs a larger array there.
// Fields are patched in this order, 32-bit, inverse, then 64-bit, which is the reverse of the
// order in the file.
enum class list { r32, inverse, r64 };
struct reloc {
    list kind;
    int64_t field;  // offset of the field from the output start
};

// The defaults depend on each other. Both PT_LOAD segments move down by 0x1000; the data ends at
// 0x3400 in the file, which is file_size, and at 0x2400 in the output, which is extent. A case
// that resizes or moves a segment has to adjust these numbers itself where they matter.
struct kernel_layout {
    uint64_t entry = LINK + 0x892;
    uint64_t phoff = 64;
    std::vector<segment> segments = {
        {1, 0x1000, LINK + 0x0000, 0x1800, 0x200000},  // code, moves down onto the headers
        {4, 0x2900, 0, 0x20, 4},                       // a note, misaligned and ignored
        {1, 0x3000, LINK + 0x2000, 0x400, 0x200000},   // data
    };
    uint64_t file_size = 0x3400;  // ELF image bytes before the table
    // The field at 0x23f8 takes the last eight bytes of the data segment. Six entries and three
    // zero words add 36 bytes, so the default decoded length is 0x3424.
    std::vector<reloc> relocs = {
        {list::r32, 0x10},  {list::r32, 0x7fc},  {list::inverse, 0x100},
        {list::r64, 0x200}, {list::r64, 0x2100}, {list::r64, 0x23f8},
    };
    uint64_t extent = 0x2400;  // the data segment's end
    uint64_t footprint = 0x3000;
    // Runs with the relocation table already attached, so a case can damage the image or the
    // table.
    std::function<void(bytes&)> edit_decoded;  // applied after building
};

// A table entry is the low half of the field's link-time virtual address: 0x10 gives 0x81000010,
// and -1 gives 0x80ffffff, one byte below the image.
uint32_t entry_for(int64_t field) { return static_cast<uint32_t>(LINK_VIRT + static_cast<uint64_t>(field)); }

// The ELF image (segment bytes from a seeded pattern) followed by the
// relocation table in memory order.
bytes build_decoded(const kernel_layout& k) {
    bytes d(k.file_size, 0);
    // The fixed seed gives the same bytes in each run, and varied bytes make a segment placed at a
    // wrong offset visible. The top byte is taken because the low bits of such a generator repeat
    // after short periods.
    uint32_t x = 0x9e3779b9;
    for (auto& b : d) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    std::fill(d.begin(), d.begin() + 64, 0);
    // The identification bytes say 64-bit, little-endian, version 1. The three fields after them
    // are e_entry, e_phoff and e_phnum at their ELF64 offsets.
    d[0] = 0x7f, d[1] = 'E', d[2] = 'L', d[3] = 'F', d[4] = 2, d[5] = 1, d[6] = 1;
    put_u64(d, 24, k.entry);
    put_u64(d, 32, k.phoff);
    put_u16(d, 56, static_cast<uint16_t>(k.segments.size()));
    for (size_t i = 0; i < k.segments.size(); ++i) {
        const segment& s = k.segments[i];
        // A 64-bit program header takes 56 bytes.
        size_t p = k.phoff + i * 56;
        if (p + 56 > d.size()) break;  // headers outside the image: left to the case
        std::fill(d.begin() + p, d.begin() + p + 56, 0);
        put_u32(d, p, s.type);
        put_u64(d, p + 8, s.offset);
        put_u64(d, p + 16, s.paddr + 0xffffffff80000000ull);
        put_u64(d, p + 24, s.paddr);
        put_u64(d, p + 32, s.filesz);
        // p_memsz repeats p_filesz, so no segment here has a zero-filled tail.
        put_u64(d, p + 40, s.filesz);
        put_u64(d, p + 48, s.align);
    }
    std::vector<uint32_t> lists[3];
    for (const reloc& r : k.relocs) lists[static_cast<int>(r.kind)].push_back(entry_for(r.field));
    // The table is read from its end downwards, so the list to be processed first, the 32-bit one,
    // is written last.
    for (list l : {list::r64, list::inverse, list::r32}) {
        auto& entries = lists[static_cast<int>(l)];
        std::sort(entries.begin(), entries.end());
        // Read downwards, the zero word in front of a list comes after its entries and ends it; an
        // empty list still has one. The default 64-bit list is 0, 0x81000200, 0x81002100,
        // 0x810023f8.
        entries.insert(entries.begin(), 0);
        for (uint32_t e : entries) {
            bytes w = le32(e);
            d.insert(d.end(), w.begin(), w.end());
        }
    }
    if (k.edit_decoded) k.edit_decoded(d);
    return d;
}

// --- Frames -----------------------------------------------------------------

struct frame {
    std::vector<bytes> parts;  // magic, then one {word, block} per 8 MiB chunk
    bytes tail;                // bytes between the last part and the length word
    // Kept apart from the decoded data so that a case can make the two disagree; join() writes it
    // as the last four bytes of the payload.
    uint32_t length_word = 0;
};

bytes compress_chunk(const uint8_t* data, size_t n) {
    // LZ4_compressBound gives the worst-case size, so compression has room even for data that does
    // not shrink. The first four bytes stay free for the size word.
    bytes out(4 + LZ4_compressBound(static_cast<int>(n)));
    int got = LZ4_compress_default(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out.data() + 4),
                                   static_cast<int>(n), static_cast<int>(out.size() - 4));
    // ASSERT_GT works just in functions returning void, so a failure is reported here and building
    // goes on.
    EXPECT_GT(got, 0);
    out.resize(4 + static_cast<size_t>(got));
    put_u32(out, 0, static_cast<uint32_t>(got));
    return out;
}

frame make_frame(const bytes& decoded) {
    frame f;
    f.parts.push_back(le32(MAGIC));
    // Part 0 is the magic, so the chunk at decoded offset n * 8 MiB becomes part n + 1; the cases
    // index parts on that basis. A last piece shorter than 8 MiB becomes a partial chunk.
    for (size_t pos = 0; pos < decoded.size(); pos += 8 * MIB)
        f.parts.push_back(compress_chunk(decoded.data() + pos, std::min<size_t>(8 * MIB, decoded.size() - pos)));
    f.length_word = static_cast<uint32_t>(decoded.size());
    return f;
}

bytes join(const frame& f) {
    bytes out;
    for (const auto& p : f.parts) out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), f.tail.begin(), f.tail.end());
    bytes w = le32(f.length_word);
    out.insert(out.end(), w.begin(), w.end());
    return out;
}

// --- Running the unpacker ---------------------------------------------------

std::string errors;
// Appends, so a second message in the same run would break the comparison with the expected text.
void record_error(const char* message) { errors += message; }

// The heap state is global. With the count back at 0, the number read after a run belongs to that
// run alone.
void reset_heap() {
    boot::heap_base = boot::heap_end = boot::heap_ptr = 0;
    boot::heap_count = 0;
}

struct run_result {
    int64_t value = 0;
    bool halted = false;
    std::string errors, console;
    int32_t heap_allocations = 0;  // left live after the call
};

// The payload ends at a guard page; the output buffer has exactly the size
// callers reserve, with guard pages around it.
run_result run(const bytes& payload, const boot::payload_description& d, uint64_t virt_addr, test::guarded_buffer& out,
               bool null_output = false) {
    // A buffer of exactly the payload's size makes a read past the length word fault instead of
    // passing unnoticed.
    test::guarded_buffer in(payload.size());
    std::memcpy(in.data(), payload.data(), payload.size());
    reset_heap();
    errors.clear();
    fake::console_reset();
    run_result r;
    try {
        r.value = boot::unpack_payload(reinterpret_cast<const uint8_t*>(in.data()), d,
                                       null_output ? nullptr : reinterpret_cast<uint8_t*>(out.data()), virt_addr,
                                       record_error);
    } catch (const fake::halted&) {
        // A halted call returns nothing, so value stays 0 and has no meaning when this flag is
        // set.
        r.halted = true;
    }
    r.errors = errors;
    r.console = fake::console_text();
    r.heap_allocations = boot::heap_count;
    // Checked after errors and halts too, since data may have been written before the failure was
    // noticed.
    EXPECT_TRUE(out.slack_intact()) << "written before the output buffer";
    return r;
}

// --- The cases ----------------------------------------------------------------

struct expectation {
    // A case sets one of the two messages or neither; with both null the unpacking has to succeed.
    const char* error = nullptr;  // message handed to error(), result -1
    const char* fatal = nullptr;  // message of fatal_error
};

// The case table fills these members by position, so a member inserted in the middle would shift
// the values of the existing rows.
struct unpack_case {
    const char* what;
    uint64_t virt_addr = LINK;
    std::function<void(kernel_layout&)> edit_kernel;
    std::function<void(frame&)> edit_frame;
    expectation expect;
    bool null_output = false;
    uint64_t big_segment = 0;   // grow the data segment to this size (several chunks)
    bool fast_strings = false;  // CPUID reports ERMS: segment bytes move by REP MOVSB
};

// Gives the last chunk just as long as nothing else, such as another magic word, has been appended
// to the parts.
size_t last_chunk(const frame& f) { return f.parts.size() - 1; }

// Edits are applied layer by layer: the kernel before it is compressed, the frame before it is
// joined. A damaged kernel thus still arrives in a valid frame, and the failure comes from the
// layer under test. A successful case is unpacked again at LINK, which tells placement errors from
// relocation errors.
void check(const unpack_case& c) {
    SCOPED_TRACE(c.what);
    kernel_layout k;
    // The data segment starts at 0x3000 in the file and at 0x2000 in the output, hence the two
    // different sums. This runs before edit_kernel, so a case sees the enlarged layout and can
    // still change it.
    if (c.big_segment) {
        k.segments[2].filesz = c.big_segment;
        k.file_size = 0x3000 + c.big_segment;
        k.footprint = k.extent = 0x2000 + c.big_segment;
    }
    if (c.edit_kernel) c.edit_kernel(k);
    const bytes decoded = build_decoded(k);
    frame f = make_frame(decoded);
    if (c.edit_frame) c.edit_frame(f);
    const bytes payload = join(f);
    // The decoded length comes from the data itself, not from the frame's length word, so a case
    // that edits that word creates a mismatch.
    const boot::payload_description d = {static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(decoded.size()),
                                         k.footprint, k.extent};
    const uint64_t size = boot::output_buffer_size(d);
    // The reserved buffer has to hold the decoded data as well as the final kernel, because the
    // data is decoded into the place where the kernel will lie.
    ASSERT_EQ(size % (2 * MIB), 0u);
    ASSERT_GE(size, std::max<uint64_t>(decoded.size(), k.footprint));

    fake::reset_arch();
    if (c.fast_strings) {
        // Leaf 0 reports 7 as the highest leaf; without that, leaf 7, where EBX bit 9 is ERMS,
        // would not count as present.
        fake::set_cpuid_leaf(0, {7, 0, 0, 0});
        fake::set_cpuid(7, 0, {0, 1u << 9, 0, 0});
    }
    // The fill value marks bytes that were not written; the expected image starts from the same
    // value.
    test::guarded_buffer out(size, 0xC3);
    const run_result r = run(payload, d, c.virt_addr, out, c.null_output);
    // After an error the output is not compared, since earlier chunks may already have been
    // decoded and placed.
    if (c.expect.error) {
        EXPECT_FALSE(r.halted) << r.console;
        EXPECT_EQ(r.value, -1);
        EXPECT_EQ(r.errors, c.expect.error);
        EXPECT_EQ(r.heap_allocations, 0) << "program headers not given back to the heap";
        return;
    }
    // The heap count is not compared here: a halted call does not get as far as giving the headers
    // back.
    if (c.expect.fatal) {
        EXPECT_TRUE(r.halted) << "returned " << r.value;
        EXPECT_EQ(r.console, std::string("\n\n") + c.expect.fatal + "\n\n -- System halted");
        EXPECT_EQ(r.errors, "");
        return;
    }
    ASSERT_FALSE(r.halted) << r.console;
    ASSERT_EQ(r.errors, "");
    // The result is an offset from the output start, 0x892 by default, and does not depend on
    // virt_addr.
    EXPECT_EQ(r.value, static_cast<int64_t>(k.entry - LINK));
    EXPECT_EQ(r.heap_allocations, 0) << "program headers not given back to the heap";
    if (c.fast_strings)
        EXPECT_GT(fake::string_copied_bytes(), 0u) << "REP MOVSB not used";
    else
        EXPECT_EQ(fake::string_copied_bytes(), 0u) << "REP MOVSB used without ERMS or FSRM";

    // Unrelocated: each PT_LOAD holds its file bytes at p_paddr - 16 MiB,
    // every other byte of the decoded data is as decoded, the rest as before.
    test::guarded_buffer base(size, 0xC3);
    const run_result r0 = run(payload, d, LINK, base);
    ASSERT_FALSE(r0.halted) << r0.console;
    bytes want(size, 0xC3);
    std::copy(decoded.begin(), decoded.end(), want.begin());
    // Copies come from decoded, not from want: a segment moving down may overwrite the place its
    // own or another segment's source had in the image.
    for (const segment& s : k.segments)
        if (s.type == 1) std::copy_n(decoded.begin() + s.offset, s.filesz, want.begin() + (s.paddr - LINK));
    const auto* got0 = reinterpret_cast<const uint8_t*>(base.data());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got0)) << "placed image differs";
    if (c.virt_addr == LINK) return;

    // Relocated: each listed field moved by delta (inverse ones by -delta),
    // every other byte as in the unrelocated image.
    const uint64_t delta = c.virt_addr - LINK;
    // Patches apply in the order of k.relocs, which matters where fields overlap; such a case has
    // to list them as 32-bit, inverse, 64-bit.
    for (const reloc& rl : k.relocs) {
        size_t at = static_cast<size_t>(rl.field);
        if (rl.kind == list::r64) {
            uint64_t v;
            std::memcpy(&v, want.data() + at, 8);
            put_u64(want, at, v + delta);
        } else {
            // The sum wraps at 32 bits like the field itself. With delta 0xe00000, a 32-bit field
            // holding 0x81000010 becomes 0x81e00010, and an inverse one holding 0x10 becomes
            // 0xff200010.
            uint32_t v;
            std::memcpy(&v, want.data() + at, 4);
            put_u32(want, at,
                    rl.kind == list::r32 ? v + static_cast<uint32_t>(delta) : v - static_cast<uint32_t>(delta));
        }
    }
    const auto* got = reinterpret_cast<const uint8_t*>(out.data());
    // A loop in place of one comparison of the whole buffer, because the first differing offset
    // points to the field, segment or chunk at fault.
    for (size_t i = 0; i < size; ++i) {
        if (got[i] != want[i]) {
            ADD_FAILURE() << "relocated image differs first at offset 0x" << std::hex << i;
            break;
        }
    }
}

void set_relocs(kernel_layout& k, std::vector<reloc> r) { k.relocs = std::move(r); }

// The code segment (9 MiB) runs from chunk 0 into chunk 1, where, after a
// gap, the data segment starts, moved by another distance.
void code_across_chunks(kernel_layout& k) {
    // The source, 0x1000 to 0x901000, crosses the chunk edge at 8 MiB, whose bytes land at output
    // offset 0x7ff000.
    k.segments[0].filesz = 9 * MIB;
    k.segments[2] = {1, 0x904000, LINK + 0x900000, 0x200777, 0x200000};
    k.file_size = 0x904000 + 0x200777;
    k.footprint = k.extent = 0x900000 + 0x200777;
    // The fields sit at the seams: 0x7ffffc spans output offset 8 MiB, 0x8ffffc holds the last
    // four bytes of the code, 0x900000 starts the data, and 0xb00777 is the extent itself.
    set_relocs(k, {{list::r32, 0x10},
                   {list::r64, 0x7ffffc},
                   {list::r32, 0x8ffffc},
                   {list::r64, 0x900000},
                   {list::inverse, 0xa00000},
                   {list::r64, 0xaffff8},
                   {list::r32, 0xb00777}});
}

// The data segment's source starts exactly at chunk 1 and covers it.
void data_at_chunk_start(kernel_layout& k) {
    // The source runs from 8 to 25 MiB, so it fills chunks 1 and 2 and goes 1 MiB into chunk 3.
    k.segments[2] = {1, 8 * MIB, LINK + 0x2000, 17 * MIB, 0x200000};
    k.file_size = 8 * MIB + 17 * MIB;
    k.footprint = k.extent = 0x2000 + 17 * MIB;
    // 0x801ff8 is where the last eight bytes of chunk 1 land: 0xfffff8 - 0x800000 + 0x2000. The
    // inverse field at 0x1101ffc ends exactly with the segment.
    set_relocs(k, {{list::r64, 0x2000}, {list::r32, 0x7fe000}, {list::r64, 0x801ff8}, {list::inverse, 0x1101ffc}});
}

TEST(UnpackKernelImage, Cases) {
    // Seven steps of 2 MiB give a delta of 14 MiB, 0xe00000.
    const uint64_t moved = LINK + 0x200000 * 7;
    const unpack_case cases[] = {
        {"at the link address: placed, entry returned", LINK, nullptr, nullptr, {}},
        {"relocated by 14 MiB", moved, nullptr, nullptr, {}},
        {"relocated by nearly 2 GiB", LINK + 0x7fe00000, nullptr, nullptr, {}},
        {"three chunks, the last partial", moved, nullptr, nullptr, {}, false, 17 * MIB + 0x1234},
        {"magic words before, between and after the chunks",
         moved,
         nullptr,
         [](frame& f) {
             // The insertion further back comes first, so that index 2 still points between the
             // two chunks. The result is magic, magic, chunk, magic, chunk, magic.
             f.parts.insert(f.parts.begin() + 2, le32(MAGIC));
             f.parts.insert(f.parts.begin() + 1, le32(MAGIC));
             f.parts.push_back(le32(MAGIC));
         },
         {},
         false,
         9 * MIB},
        {"a zero word ends the frame; what follows is not read",
         LINK,
         nullptr,
         [](frame& f) {
             f.tail = le32(0);
             // Read as a chunk word, the next four bytes would announce 0xffffffff bytes, so
             // reading on past the zero word would fail the case.
             f.tail.insert(f.tail.end(), {0xff, 0xff, 0xff, 0xff, 0x00, 0x00});
         },
         {}},
        {"one trailing byte ignored", LINK, nullptr, [](frame& f) { f.tail = {0xee}; }, {}},
        {"three trailing bytes ignored",
         LINK,
         nullptr,
         [](frame& f) {
             // Three bytes are the longest rest that cannot form a chunk word.
             f.tail = {0xee, 0xee, 0xee};
         },
         {}},
        {"nothing but the magic and three bytes: refused, the output is not checked",
         LINK,
         nullptr,
         [](frame& f) {
             // With nothing decoded, an ELF check on the output would halt; expecting the frame
             // error shows that the length is compared first.
             f.parts.resize(1);
             f.tail = {1, 2, 3};
         },
         {"frame holds fewer bytes than its length word"}},
        {"a zero word before the last chunk",
         LINK,
         nullptr,
         [](frame& f) { f.parts.insert(f.parts.begin() + 2, le32(0)); },
         {"frame holds fewer bytes than its length word"},
         false,
         9 * MIB},
        {"the frame ends three bytes into the last chunk's word",
         LINK,
         nullptr,
         [](frame& f) { f.parts.back().resize(3); },
         {"frame holds fewer bytes than its length word"},
         false,
         9 * MIB},
        {"bad magic", LINK, nullptr, [](frame& f) { f.parts[0] = le32(0x184C2103); }, {"invalid header"}},
        {"null output", LINK, nullptr, nullptr, {"NULL output pointer and no flush function provided"}, true},
        {"a block with a match before the output start",
         LINK,
         nullptr,
         [](frame& f) { f.parts[1] = {3, 0, 0, 0, 0x00, 0xff, 0xff}; },
         {"Decoding failed"}},
        {"a block that decodes short",
         LINK,
         nullptr,
         [](frame& f) {
             // The block itself is valid LZ4 but yields 100 bytes where 0x3424 are due.
             bytes short_data(100, 0x11);
             f.parts[1] = compress_chunk(short_data.data(), short_data.size());
         },
         {"Decoding failed"}},
        {"a chunk word larger than the rest of the frame",
         LINK,
         nullptr,
         [](frame& f) {
             auto& c = f.parts[last_chunk(f)];
             uint32_t n;
             std::memcpy(&n, c.data(), 4);
             // Just n bytes lie between this word and the length word, so n + 1 claims one too
             // many.
             put_u32(c, 0, n + 1);
         },
         {"data corrupted"}},
        {"a chunk after the last partial one",
         LINK,
         nullptr,
         [](frame& f) { f.parts.push_back(f.parts[last_chunk(f)]); },
         {"frame holds more chunks than its length word"}},
        {"length word differs from the decoded length",
         LINK,
         nullptr,
         [](frame& f) { f.length_word += 4; },
         {"length word does not match the decoded length"}},
        {"not ELF",
         LINK,
         [](kernel_layout& k) { k.edit_decoded = [](bytes& d) { d[1] = 'e'; }; },
         nullptr,
         {nullptr, "Kernel is not a valid ELF file"}},
        {"PT_LOAD aligned to 4 KiB",
         LINK,
         [](kernel_layout& k) { k.segments[2].align = 0x1000; },
         nullptr,
         {nullptr, "Alignment of LOAD segment isn't multiple of 2MB"}},
        {"PT_LOAD with p_align 0 is placed", moved, [](kernel_layout& k) { k.segments[2].align = 0; }, nullptr, {}},
        {"program headers past the decoded data",
         LINK,
         [](kernel_layout& k) { k.phoff = 0x3400 + 4 * 3 + 24; },
         nullptr,
         {nullptr, "Program headers outside of the decoded data"}},
        {"too many program headers for the heap",
         LINK,
         [](kernel_layout& k) {
             // 0x800 headers of 56 bytes take 0x1c000 bytes. The larger file_size keeps them
             // inside the decoded data, so the allocation fails and not the bounds check.
             k.edit_decoded = [](bytes& d) { put_u16(d, 56, 0x800); };
             k.file_size = 0x20000;
         },
         nullptr,
         {nullptr, "Failed to allocate space for phdrs"}},
        {"segment source past the decoded data",
         LINK,
         [](kernel_layout& k) { k.segments[2].filesz = 0x100000; },
         nullptr,
         {nullptr, "LOAD segment source outside of the decoded data"}},
        {"segment below the link address",
         LINK,
         [](kernel_layout& k) { k.segments[2].paddr = LINK - 0x1000; },
         nullptr,
         {nullptr, "LOAD segment destination outside of the output buffer"}},
        {"segment past the output buffer",
         LINK,
         [](kernel_layout& k) { k.segments[2].paddr = LINK + 0x1ffe00; },
         nullptr,
         {nullptr, "LOAD segment destination outside of the output buffer"}},
        {"32-bit field exactly at the extent",
         moved,
         [](kernel_layout& k) {
             // The extent is an inclusive limit on where a field may start: this one begins right
             // behind the last data byte and is still patched, while 0x2401 is refused.
             set_relocs(k, {{list::r32, 0x2400}});
         },
         nullptr,
         {}},
        {"inverse field exactly at the extent",
         moved,
         [](kernel_layout& k) {
             set_relocs(k, {{list::inverse, 0x2400}});
         },
         nullptr,
         {}},
        {"64-bit field exactly at the extent",
         moved,
         [](kernel_layout& k) {
             set_relocs(k, {{list::r64, 0x2400}});
         },
         nullptr,
         {}},
        {"empty lists", moved, [](kernel_layout& k) { k.relocs.clear(); }, nullptr, {}},
        {"32-bit field one byte past the extent",
         moved,
         [](kernel_layout& k) {
             set_relocs(k, {{list::r32, 0x2401}});
         },
         nullptr,
         {nullptr, "32-bit relocation outside of kernel!\n"}},
        {"32-bit field one byte before the output",
         moved,
         [](kernel_layout& k) {
             set_relocs(k, {{list::r32, -1}});
         },
         nullptr,
         {nullptr, "32-bit relocation outside of kernel!\n"}},
        {"inverse field one byte past the extent",
         moved,
         [](kernel_layout& k) {
             set_relocs(k, {{list::inverse, 0x2401}});
         },
         nullptr,
         {nullptr, "inverse 32-bit relocation outside of kernel!\n"}},
        {"inverse field one byte before the output",
         moved,
         [](kernel_layout& k) {
             set_relocs(k, {{list::inverse, -1}});
         },
         nullptr,
         {nullptr, "inverse 32-bit relocation outside of kernel!\n"}},
        {"64-bit field one byte past the extent",
         moved,
         [](kernel_layout& k) {
             set_relocs(k, {{list::r64, 0x2401}});
         },
         nullptr,
         {nullptr, "64-bit relocation outside of kernel!\n"}},
        {"64-bit field one byte before the output",
         moved,
         [](kernel_layout& k) {
             set_relocs(k, {{list::r64, -1}});
         },
         nullptr,
         {nullptr, "64-bit relocation outside of kernel!\n"}},
        {"extent past the output buffer: a field must still fit in it",
         moved,
         [](kernel_layout& k) {
             // The raised extent allows the start, but eight bytes from 0x1ffffc end at 0x200004,
             // past the 2 MiB buffer.
             k.extent = 0x200000;
             set_relocs(k, {{list::r64, 0x1ffffc}});
         },
         nullptr,
         {nullptr, "64-bit relocation outside of kernel!\n"}},
        {"at the link address a poisoned table is not read",
         LINK,
         [](kernel_layout& k) {
             k.edit_decoded = [](bytes& d) {
                 // The words from 0x3400 on, the zero words included, now name a field 0x1000
                 // before the output, so working through the table would halt.
                 for (size_t i = 0x3400; i + 4 <= d.size(); i += 4) put_u32(d, i, entry_for(-0x1000));
             };
         },
         nullptr,
         {}},
        {"a table without its zero words stops at the decoded data's start",
         moved,
         [](kernel_layout& k) {
             // The code segment lands on the headers; every word of the
             // placed image and the table then names a field above them.
             k.segments = {{1, 0x100, LINK, 0x100, 0x200000}};
             k.file_size = 0x200;
             // Makes 0x800 a valid field. It also lies above the 0x224 decoded bytes, so patching
             // it does not change the words still to be read.
             k.extent = 0x1000;
             k.edit_decoded = [](bytes& d) {
                 // 0x78 is the end of the ELF header and the single program header, 64 + 56. The
                 // loop also overwrites the zero words that would end the lists.
                 for (size_t i = 0x78; i < d.size(); i += 4) put_u32(d, i, entry_for(0x800));
             };
         },
         nullptr,
         {nullptr, "Relocation table runs past the decoded data"}},
        {"a corrupted chunk after segments were placed",
         LINK,
         nullptr,
         [](frame& f) {
             // Part 2 is the second of three chunks, so the first has been handled when decoding
             // fails; the program headers must still be given back to the heap.
             bytes short_data(100, 0x11);
             f.parts[2] = compress_chunk(short_data.data(), short_data.size());
         },
         {"Decoding failed"},
         false,
         17 * MIB + 0x1234},
        {"a corrupted chunk after segments were placed and relocated",
         moved,
         nullptr,
         [](frame& f) {
             bytes short_data(100, 0x11);
             f.parts[2] = compress_chunk(short_data.data(), short_data.size());
         },
         {"Decoding failed"},
         false,
         17 * MIB + 0x1234},
        {"a segment across two chunks, the next moved by another distance", moved, code_across_chunks, nullptr, {}},
        {"a chunk boundary exactly at a segment start", moved, data_at_chunk_start, nullptr, {}},
        {"a relocation table across two chunks, a word across the boundary",
         moved,
         [](kernel_layout& k) {
             // The size given below puts the table six bytes before the 16 MiB chunk edge: the
             // first zero word fits, and the entry after it is split two bytes and two. The added
             // field lies near the end of the data, which ends at 0xffeffa.
             k.relocs.push_back({list::r64, 0xffeff0});
         },
         nullptr,
         {},
         false,
         16 * MIB - 0x3000 - 6},
        {"fast string copies give the same bytes", moved, nullptr, nullptr, {}, false, 17 * MIB + 0x1234, true},
        {"fast string copies across chunks and segments", moved, code_across_chunks, nullptr, {}, false, 0, true},
        {"program headers beyond the first chunk",
         moved,
         [](kernel_layout& k) { k.phoff = 0x3000 + 9 * MIB - 3 * 56; },
         nullptr,
         {},
         false,
         9 * MIB},
        {"segments listed against their source order",
         moved,
         [](kernel_layout& k) {
             // Cut to 0x1000 bytes, the code's source ends at 0x2000, where the data lands.
             // Placing the data first then does not overwrite code bytes still to be moved.
             k.segments[0].filesz = 0x1000;
             std::swap(k.segments[0], k.segments[2]);
             set_relocs(k, {{list::r32, 0x10}, {list::r64, 0x200}, {list::inverse, 0x2100}});
         },
         nullptr,
         {}},
        {"a segment moving up",
         moved,
         [](kernel_layout& k) {
             // The destination 0x3100 lies inside the source, 0x3000 to 0x3200, so a forward copy
             // in place would overwrite bytes before reading them. The shorter size keeps the end,
             // 0x3300, below the table at 0x3400.
             k.segments[2].paddr = LINK + 0x3100;
             k.segments[2].filesz = 0x200;
         },
         nullptr,
         {}},
        {"a list out of order",
         moved,
         [](kernel_layout& k) {
             // The listed fields do not overlap, so the image has to come out the same in either
             // order.
             k.edit_decoded = [](bytes& d) {
                 // The first two entries of the 64-bit list swapped.
                 std::swap_ranges(d.begin() + 0x3404, d.begin() + 0x3408, d.begin() + 0x3408);
             };
         },
         nullptr,
         {}},
        {"overlapping fields of different lists patch in list order",
         LINK + 0x7fe00000,
         [](kernel_layout& k) {
             // Each 32-bit field ends above the 64-bit one it overlaps; the
             // first pair straddles a 64 KiB window.
             set_relocs(k, {{list::r32, 0xfffd},
                            {list::r32, 0x20005},
                            {list::r32, 0x30007},
                            {list::inverse, 0x40006},
                            {list::r64, 0xfff8},
                            {list::r64, 0x20000},
                            {list::r64, 0x30000},
                            {list::r64, 0x40000}});
             k.edit_decoded = [](bytes& d) {
                 // Output offset at comes from file offset at + 0x1000. Bytes of 0xff make the
                 // additions carry, so the order shows in the result: at 0x20000, patching the
                 // 32-bit field first leaves 0x7f in byte 0x20008, while the 64-bit field first
                 // would leave 0x7e.
                 for (size_t at : {0xfff8, 0x20000, 0x30000, 0x40000}) std::fill_n(d.begin() + 0x1000 + at, 12, 0xff);
             };
         },
         nullptr,
         {},
         false,
         0x50000},
    };
    for (const auto& c : cases) check(c);
}

// --- The build's payload --------------------------------------------------------

bytes slurp(const std::string& path) {
    // A file that cannot be read gives an empty vector after the failed check; the caller's length
    // check then ends the test.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(UnpackKernelImage, BuiltPayloadAtSeveralOffsets) {
    const bytes payload = slurp(KERNEL_PAYLOAD_FILE);
    const bytes stripped = slurp(KERNEL_STRIPPED_FILE);
    // The description below is taken from the built-in constants, so they have to belong to this
    // very payload file.
    ASSERT_EQ(payload.size(), boot::payload_constants.payload_input_len);
    const boot::payload_description d = {boot::payload_constants.payload_input_len,
                                         boot::payload_constants.payload_output_len,
                                         boot::payload_constants.kernel_footprint, boot::kernel_relocation_extent};
    const uint64_t size = boot::output_buffer_size(d);

    // Segments and relocations as readelf lists them.
    const auto segs = readelf_view::read(KERNEL_STRIPPED_FILE).loads;
    const auto elf = readelf_view::read(KERNEL_PROPER_ELF);
    ASSERT_FALSE(segs.empty());
    struct field {
        uint64_t at;
        int kind;  // 64, 32, or -32 for inverse
    };
    std::vector<field> fields;
    // Sections that are not allocated, such as debug information, have no place in the memory
    // image, so their relocations are left out.
    for (const auto& r : elf.relocs) {
        auto sec = elf.sections.find(r.section);
        if (sec == elf.sections.end() || !sec->second.alloc) continue;
        // An absolute symbol keeps its value when the kernel moves, so a plain 64-bit or 32-bit
        // reference to it needs no patch.
        bool abs = r.sym == 0 || elf.symtab.at(r.sym).ndx == "ABS";
        uint64_t at = r.offset - LINK_VIRT;
        if (r.type == "R_X86_64_64" && !abs) fields.push_back({at, 64});
        if ((r.type == "R_X86_64_32" || r.type == "R_X86_64_32S") && !abs) fields.push_back({at, 32});
        // A PC-relative reference to an absolute target changes by -delta, because the instruction
        // moves and the target stays. With a target inside the kernel both move, and the distance
        // holds.
        if ((r.type == "R_X86_64_PC32" || r.type == "R_X86_64_PLT32") && abs) fields.push_back({at, -32});
    }
    ASSERT_FALSE(fields.empty());
    uint64_t entry;
    // Offset 24 is e_entry in the ELF64 header.
    std::memcpy(&entry, stripped.data() + 24, 8);

    const bool probe = std::string(KERNEL_PROPER_ELF) == PROBE_ELF;
    test::guarded_buffer out(size, 0);
    // The deltas are 0, 2 MiB, 62 MiB and 1 GiB. The output buffer is reused, so a run also has to
    // give the right bytes over the remains of the previous one.
    for (uint64_t virt : {LINK, LINK + 0x200000, LINK + 0x3e00000, LINK + 0x40000000}) {
        SCOPED_TRACE(testing::Message() << "virt_addr 0x" << std::hex << virt);
        const run_result r = run(payload, d, virt, out);
        ASSERT_FALSE(r.halted) << r.console;
        ASSERT_EQ(r.errors, "");
        EXPECT_EQ(r.value, static_cast<int64_t>(entry - LINK));

        bytes want(size, 0);
        // The expected segments come straight from the stripped file and not from the payload,
        // which keeps them independent of the decoder.
        for (const auto& s : segs) std::copy_n(stripped.begin() + s.offset, s.filesz, want.begin() + (s.paddr - LINK));
        const uint64_t delta = virt - LINK;
        for (const field& f : fields) {
            if (f.kind == 64) {
                uint64_t v;
                std::memcpy(&v, want.data() + f.at, 8);
                put_u64(want, f.at, v + delta);
            } else {
                uint32_t v;
                std::memcpy(&v, want.data() + f.at, 4);
                put_u32(want, f.at, f.kind == 32 ? v + static_cast<uint32_t>(delta) : v - static_cast<uint32_t>(delta));
            }
        }
        const auto* got = reinterpret_cast<const uint8_t*>(out.data());
        // Just the segments' file bytes are compared; the space around them may hold remains of
        // the decoded data.
        for (const auto& s : segs) {
            const uint64_t at = s.paddr - LINK;
            EXPECT_TRUE(std::equal(want.begin() + at, want.begin() + at + s.filesz, got + at))
                << "segment at 0x" << std::hex << at << " differs";
        }
        if (probe) {
            // The probe's own self-check, as it runs in the booted image.
            uint64_t begin = elf.symbol_values.at("probe_reloc_records") - LINK_VIRT;
            // Subtracting LINK_VIRT turns a link-time symbol address into an offset in the output.
            uint64_t end = elf.symbol_values.at("probe_reloc_records_end") - LINK_VIRT;
            auto* recs = reinterpret_cast<const probe::reloc_record*>(got + begin);
            // The records are read in place from the relocated output. The last argument is the
            // address the image would run at; for virt equal to LINK it is LINK_VIRT.
            auto rc = probe::check_relocations(recs, recs + (end - begin) / sizeof(probe::reloc_record), got,
                                               0xffffffff80000000ull + virt);
            // An empty record list would report nothing bad, so at least one record must have been
            // checked.
            EXPECT_GT(rc.checked, 0u);
            EXPECT_EQ(rc.bad, 0u) << "first bad record " << rc.first_bad;
        }
    }
}

}  // namespace
