// The payload maker: the built payload against liblz4, the lz4 tool and
// readelf; the frame writer and the layout checks on made-up inputs; the
// probe's filler.
#include <gtest/gtest.h>
#include <lz4.h>

#include <boot/payload_constants.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "elf_builder.h"
#include "filler.h"
#include "payload.h"
#include "readelf_view.h"

namespace {

// Decoded size of a full chunk, 8388608 bytes. The expected chunk counts below are sizes divided
// by this, rounded up.
constexpr uint32_t CHUNK = 8u << 20;

// A failed read is recorded as a test failure with the reader's message, and the caller carries on
// with an empty vector.
std::vector<uint8_t> slurp(const std::string& path) {
    std::string error;
    auto data = buildtools::read_file(path, error);
    EXPECT_TRUE(data) << error;
    return data ? *data : std::vector<uint8_t>{};
}

// Copies the bytes because chunk words can sit at unaligned offsets. There is no range check, so
// the caller must make sure that off + 4 lies within b.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// Decodes a frame chunk by chunk with liblz4 the way the unpacker will
// (each chunk asked for exactly 8 MiB, the last for the rest); returns the
// input size of each chunk.
std::vector<uint32_t> decode_frame(const std::vector<uint8_t>& frame, std::vector<uint8_t>& out) {
    std::vector<uint32_t> chunks;
    EXPECT_GE(frame.size(), 8u);
    EXPECT_EQ(u32_at(frame, 0), 0x184C2102u);
    // The last word is the total decoded length. It is an addition to the legacy LZ4 layout, so
    // the walk below stops in front of it.
    uint32_t total = u32_at(frame, frame.size() - 4);
    // Sizing the output up front lets each chunk be decoded straight into its final place at out +
    // pos.
    out.assign(total, 0);
    size_t in = 4, end = frame.size() - 4, pos = 0;
    while (in < end) {
        EXPECT_LE(in + 4, end) << "partial chunk word";
        uint32_t n = u32_at(frame, in);
        in += 4;
        EXPECT_LE(n, end - in) << "chunk word larger than the rest of the frame";
        // EXPECT_LE records the failure but does not leave the function. Without this break the
        // decoder would be handed a length that runs past the frame.
        if (n > end - in) break;
        // For a total of 2 * CHUNK + 1 this asks for 8 MiB, 8 MiB and then 1 byte.
        uint32_t want = std::min<uint32_t>(CHUNK, total - static_cast<uint32_t>(pos));
        int got =
            LZ4_decompress_safe(reinterpret_cast<const char*>(frame.data() + in),
                                reinterpret_cast<char*>(out.data() + pos), static_cast<int>(n), static_cast<int>(want));
        EXPECT_EQ(got, static_cast<int>(want)) << "chunk " << chunks.size();
        // LZ4 returns a negative number for malformed input. Stopping here leaves pos where the
        // last good chunk ended.
        if (got != static_cast<int>(want)) break;
        // What is recorded is the decoded size, not the compressed size n, so callers can compare
        // the entries with CHUNK.
        chunks.push_back(want);
        in += n;
        pos += want;
    }
    EXPECT_EQ(in, end) << "frame not used up exactly";
    EXPECT_EQ(pos, total);
    return chunks;
}

// The relocation table follows the stripped kernel directly, without padding. This order has to
// match the one used when the payload is built.
std::vector<uint8_t> expected_decoded() {
    auto data = slurp(KERNEL_STRIPPED_FILE);
    auto table = slurp(KERNEL_RELOCS_FILE);
    data.insert(data.end(), table.begin(), table.end());
    return data;
}

TEST(Payload, BuiltFrameDecodesToStrippedKernelAndTable) {
    auto frame = slurp(KERNEL_PAYLOAD_FILE);
    auto want = expected_decoded();
    std::vector<uint8_t> got;
    auto chunks = decode_frame(frame, got);
    // Comparing inside EXPECT_TRUE makes a mismatch report the two sizes and not the contents.
    EXPECT_TRUE(got == want) << "decoded " << got.size() << " bytes, expected " << want.size();
    ASSERT_EQ(chunks.size(), (want.size() + CHUNK - 1) / CHUNK);
    // The bound i + 1 leaves out the last chunk, which may be partial, and does not wrap when the
    // list is empty as size() - 1 would.
    for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], CHUNK) << "chunk " << i;
}

TEST(Payload, LZ4ToolDecodesTheFrameWithoutItsLengthWord) {
    if (system("command -v lz4 >/dev/null 2>&1") != 0) GTEST_SKIP() << "lz4 tool not installed";
    auto frame = slurp(KERNEL_PAYLOAD_FILE);
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    char in_name[] = "/tmp/payload-frame-XXXXXX";
    int fd = mkstemp(in_name);
    ASSERT_GE(fd, 0);
    // The final length word is held back, since the lz4 tool would take those four bytes for the
    // start of more input.
    ASSERT_EQ(write(fd, frame.data(), frame.size() - 4), static_cast<ssize_t>(frame.size() - 4));
    close(fd);
    std::string out_name = std::string(in_name) + ".out";
    int rc = system(("lz4 -d -q -f '" + std::string(in_name) + "' '" + out_name + "'").c_str());
    auto got = slurp(out_name);
    // Both files are removed before rc is asserted, because a failed ASSERT returns from the test
    // at once.
    unlink(in_name);
    unlink(out_name.c_str());
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(got == expected_decoded()) << "lz4 -d gave " << got.size() << " bytes";
}

TEST(Payload, ConstantsAgreeWithReadelf) {
    auto v = readelf_view::read(KERNEL_PROPER_ELF);
    ASSERT_FALSE(v.loads.empty());
    uint64_t start = v.loads[0].vaddr, mem_end = 0;
    for (const auto& s : v.loads) {
        start = std::min(start, s.vaddr);
        mem_end = std::max(mem_end, s.vaddr + s.memsz);
    }
    // The image ends with .brk where that section exists, otherwise at the highest segment end in
    // memory. The memory size counts here, not the file size, so zero-filled space is included.
    auto brk = v.sections.find(".brk");
    uint64_t end = brk != v.sections.end() ? brk->second.addr + brk->second.size : mem_end;
    const auto& pc = boot::payload_constants;
    EXPECT_EQ(pc.kernel_footprint, end - start);
    EXPECT_EQ(pc.kernel_text_size, v.sections.at(".rodata").addr - start);
    EXPECT_EQ(boot::kernel_relocation_extent, v.sections.at(".bss").addr - start);
    auto frame = slurp(KERNEL_PAYLOAD_FILE);
    EXPECT_EQ(pc.payload_input_len, frame.size());
    // The output length is checked twice: against the word stored in the frame, and below against
    // the sizes of the two input files.
    EXPECT_EQ(pc.payload_output_len, u32_at(frame, frame.size() - 4));
    EXPECT_EQ(pc.payload_output_len, expected_decoded().size());
}

TEST(Payload, ProbeFootprintExceedsItsDecodedLength) {
    // The probe must show that callers size the output by the larger of the two.
    if (std::string(KERNEL_PROPER_ELF) != PROBE_ELF) GTEST_SKIP() << "payload is not the probe";
    EXPECT_GT(boot::payload_constants.kernel_footprint, boot::payload_constants.payload_output_len);
    EXPECT_NE(boot::payload_constants.payload_output_len % CHUNK, 0u) << "last chunk must be partial";
    // Together with the check above this means two full chunks and a partial third, so the probe
    // exercises both kinds.
    EXPECT_GE(boot::payload_constants.payload_output_len, 2 * CHUNK + 1);
}

TEST(Payload, FrameChunking) {
    // Sizes on both sides of the chunk boundaries. They must give 0, 1, 1, 1, 2 and 3 chunks in
    // this order; empty input yields a frame without chunks.
    const size_t sizes[] = {0, 1, CHUNK - 1, CHUNK, CHUNK + 3, 2 * CHUNK + 1};
    for (size_t size : sizes) {
        SCOPED_TRACE("input of " + std::to_string(size) + " bytes");
        std::vector<uint8_t> data(size);
        // Repeatable, varied bytes taken from bits 13 to 20 of the product: data[0] is 0 and
        // data[1] is 187.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        auto frame = buildtools::make_lz4_legacy_frame(data);
        ASSERT_TRUE(frame);
        std::vector<uint8_t> got;
        auto chunks = decode_frame(*frame, got);
        EXPECT_EQ(chunks.size(), (size + CHUNK - 1) / CHUNK);
        EXPECT_TRUE(got == data);
    }
}

// One set of link addresses. For a refused case, error is a part of the message that must appear.
struct layout_case {
    const char* name;
    uint64_t vaddr, paddr, align, text_offset;
    const char* error;  // nullptr: accepted
};

TEST(Payload, RefusesKernelsThatCannotBePlaced) {
    const layout_case cases[] = {
        {"linked as required", 0xffffffff81000000ull, 0x1000000, 0x200000, 0x200000, nullptr},
        {"p_align 0 counts as aligned", 0xffffffff81000000ull, 0x1000000, 0, 0x200000, nullptr},
        {"p_align 4 KiB", 0xffffffff81000000ull, 0x1000000, 0x1000, 0x200000, "2 MiB"},
        {"other virtual base", 0xffffffff81200000ull, 0x1200000, 0x200000, 0x200000, "does not start"},
        {"physical address below the load address", 0xffffffff81000000ull, 0x800000, 0x200000, 0x200000,
         "not linked at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::elf_spec spec;
        spec.vaddr = c.vaddr;
        spec.paddr = c.paddr;
        spec.align = c.align;
        spec.text_offset = c.text_offset;
        std::string error;
        auto elf = buildtools::parse_elf(fixture::build_elf(spec), error);
        // Each case has to parse, so that a refusal can come only from compute_payload_constants.
        ASSERT_TRUE(elf) << error;
        auto v = buildtools::compute_payload_constants(*elf, 100, elf->bytes.size() + 12, error);
        if (!c.error) {
            EXPECT_TRUE(v) << error;
            continue;
        }
        EXPECT_FALSE(v);
        // A file refused for some other reason would pass the check above, so the wording is
        // checked too.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(ProbeFiller, DeterministicAndIncompressible) {
    auto v = readelf_view::read(PROBE_ELF);
    auto elf = slurp(PROBE_ELF);
    const auto& sec = v.sections.at(".filler");
    ASSERT_EQ(sec.size, probe::filler_size);
    // File offset of the section: within the PT_LOAD that holds it.
    const uint8_t* data = nullptr;
    // Turns the section's address into a file offset. The section must lie within the file-backed
    // part of a segment; otherwise data stays null and the test stops.
    for (const auto& s : v.loads)
        if (sec.addr >= s.vaddr && sec.addr + sec.size <= s.vaddr + s.filesz)
            data = elf.data() + s.offset + (sec.addr - s.vaddr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(probe::filler_mismatches(data, sec.size), 0u);
    std::vector<uint8_t> copy(data, data + sec.size);
    // One flipped bit must count as one mismatch, which shows that a wrong byte does not disturb
    // the check of the bytes after it.
    copy[sec.size / 2] ^= 1;
    EXPECT_EQ(probe::filler_mismatches(copy.data(), copy.size()), 1u);

    // With room for LZ4's worst case, compression cannot fail for lack of output space.
    std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(sec.size))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data), out.data(), static_cast<int>(sec.size),
                                 static_cast<int>(out.size()));
    ASSERT_GT(n, 0);
    // Compression may save at most 1 percent, so the filler keeps the compressed payload large as
    // well.
    EXPECT_GE(static_cast<double>(n), 0.99 * static_cast<double>(sec.size));
    EXPECT_GE(sec.size, 2ull * CHUNK);
}

}  // namespace
