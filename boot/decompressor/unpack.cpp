#include "decompressor/unpack.h"

#include "arch/cpu.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/cpu_features.h"
#include "decompressor/lib/string.h"
#include "decompressor/lz4_block.h"
#include "decompressor/mm/heap.h"

// Two ways to the same bytes. The plain one decodes the whole frame, then
// moves each PT_LOAD down to its place, then applies the relocation table.
// The streaming one, taken when the layout allows it, places and relocates
// each chunk right after decoding it, while its bytes are still in the
// cache:
// - chunk 0 holds the ELF and program headers, so it is decoded first;
// - when relocating, the chunks that hold the table (the end of the decoded
//   data) are decoded next, at their own place, so that its lists are known;
// - then chunk by chunk, in order: a chunk whose bytes all belong to one run
//   of segments moved by the same distance, and whose own place is covered
//   by segments, is decoded straight to its destination; any other chunk is
//   decoded at its own place and its segment bytes are moved down at once;
// - after each chunk, every relocation whose field no later step writes is
//   applied.
// Streaming needs segments that keep their order and only move down, a
// table that no segment or field reaches, and fields that neither overlap
// nor run out of order; then every byte it leaves is the byte the plain way
// leaves, and the checks and their messages are the same.

namespace boot {

namespace {

// ELF64 offsets the unpacker reads.
constexpr uint64_t ELF_HEADER_SIZE = 64;
constexpr uint64_t E_ENTRY = 24;
constexpr uint64_t E_PHOFF = 32;
constexpr uint64_t E_PHNUM = 56;
constexpr uint64_t PHDR_SIZE = 56;
constexpr uint64_t P_TYPE = 0;
constexpr uint64_t P_OFFSET = 8;
constexpr uint64_t P_PADDR = 24;
constexpr uint64_t P_FILESZ = 32;
constexpr uint64_t P_ALIGN = 48;
constexpr uint32_t PT_LOAD = 1;
constexpr uint64_t SEGMENT_ALIGN_MASK = KERNEL_ALIGNMENT - 1;
constexpr uint64_t NO_OFFSET = ~uint64_t{0};

uint16_t load_u16(const uint8_t* p) {
    uint16_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
uint64_t load_u64(const uint8_t* p) {
    uint64_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
void store_u32(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, sizeof v); }
void store_u64(uint8_t* p, uint64_t v) { __builtin_memcpy(p, &v, sizeof v); }
uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// --- The frame -------------------------------------------------------------

// One chunk: its LZ4 block and where its bytes belong in the decoded data.
struct chunk {
    const uint8_t* block;
    uint32_t word;      // compressed size
    uint32_t dest_len;  // decoded size
    uint64_t at;        // offset of its bytes in the decoded data
};

// Steps through the frame's chunk words without decoding anything.
class frame_walk {
public:
    frame_walk(const uint8_t* payload, const payload_description& d)
        : input_(payload + 4), remaining_(static_cast<int64_t>(d.input_len) - 8), output_len_(d.output_len) {}

    enum step { found, ended, failed };

    // The next chunk, or the end of the frame; `failed` after a reported
    // error.
    step next(chunk& c, void (*error)(const char*)) {
        while (remaining_ > 3) {
            const uint32_t word = load_u32(input_);
            if (word == LZ4_LEGACY_MAGIC) {
                input_ += 4;
                remaining_ -= 4;
                continue;
            }
            if (word == 0) break;
            remaining_ -= 4;
            if (word > static_cast<uint64_t>(remaining_)) {
                error("data corrupted");
                return failed;
            }
            if (decoded_ == output_len_) {
                error("frame holds more chunks than its length word");
                return failed;
            }
            const uint64_t left = output_len_ - decoded_;
            c = {input_ + 4, word, static_cast<uint32_t>(min_u64(left, LZ4_LEGACY_CHUNK)), decoded_};
            decoded_ += c.dest_len;
            remaining_ -= word;
            input_ += 4 + uint64_t{word};
            return found;
        }
        return ended;
    }

    [[nodiscard]] uint64_t decoded() const { return decoded_; }

private:
    const uint8_t* input_;
    int64_t remaining_;
    uint64_t output_len_;
    uint64_t decoded_ = 0;
};

// --- Headers and segments ----------------------------------------------------

struct elf_headers {
    uint8_t ehdr[ELF_HEADER_SIZE];
    uint8_t* phdrs;  // on the boot heap
    uint16_t phnum;
};

struct segment {
    uint64_t src, dest, len;
    [[nodiscard]] uint64_t shift() const { return src - dest; }
};

segment segment_at(const elf_headers& h, uint16_t i) {
    const uint8_t* ph = h.phdrs + uint64_t{i} * PHDR_SIZE;
    return {load_u64(ph + P_OFFSET), load_u64(ph + P_PADDR) - KERNEL_LINK_PHYS, load_u64(ph + P_FILESZ)};
}

bool is_load(const elf_headers& h, uint16_t i) {
    return load_u32(h.phdrs + uint64_t{i} * PHDR_SIZE + P_TYPE) == PT_LOAD;
}

// Copies the headers aside (the first segment lands on them) and checks
// them and every PT_LOAD against the decoded data and the output buffer.
void read_headers(const uint8_t* output, uint64_t decoded_len, uint64_t buffer_size, elf_headers& h) {
    if (decoded_len < ELF_HEADER_SIZE) fatal_error("ELF header outside of the decoded data");
    memcpy(h.ehdr, output, ELF_HEADER_SIZE);
    if (h.ehdr[0] != 0x7f || h.ehdr[1] != 'E' || h.ehdr[2] != 'L' || h.ehdr[3] != 'F')
        fatal_error("Kernel is not a valid ELF file");

    const uint64_t phoff = load_u64(h.ehdr + E_PHOFF);
    h.phnum = load_u16(h.ehdr + E_PHNUM);
    const uint64_t phdrs_len = uint64_t{h.phnum} * PHDR_SIZE;
    if (phoff > decoded_len || phdrs_len > decoded_len - phoff)
        fatal_error("Program headers outside of the decoded data");

    h.phdrs = static_cast<uint8_t*>(heap_alloc(static_cast<int32_t>(phdrs_len)));
    if (h.phdrs == nullptr) fatal_error("Failed to allocate space for phdrs");
    memcpy(h.phdrs, output + phoff, phdrs_len);

    for (uint16_t i = 0; i < h.phnum; ++i) {
        if (!is_load(h, i)) continue;
        if ((load_u64(h.phdrs + uint64_t{i} * PHDR_SIZE + P_ALIGN) & SEGMENT_ALIGN_MASK) != 0)
            fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
        const segment s = segment_at(h, i);
        if (s.src > decoded_len || s.len > decoded_len - s.src)
            fatal_error("LOAD segment source outside of the decoded data");
        // A destination below the link address wraps and is refused.
        if (s.dest > buffer_size || s.len > buffer_size - s.dest)
            fatal_error("LOAD segment destination outside of the output buffer");
    }
}

// True when the headers lie inside the first `len` decoded bytes.
bool headers_within(const uint8_t* output, uint64_t len) {
    if (len < ELF_HEADER_SIZE) return false;
    const uint64_t phoff = load_u64(output + E_PHOFF);
    const uint64_t phdrs_len = uint64_t{load_u16(output + E_PHNUM)} * PHDR_SIZE;
    return phoff <= len && phdrs_len <= len - phoff;
}

// Steps through the PT_LOADs that have bytes to move, in program-header
// order.
class load_cursor {
public:
    explicit load_cursor(const elf_headers& h) : h_(&h) { skip(); }
    [[nodiscard]] bool done() const { return i_ >= h_->phnum; }
    [[nodiscard]] segment get() const { return segment_at(*h_, i_); }
    void advance() {
        ++i_;
        skip();
    }

private:
    void skip() {
        while (i_ < h_->phnum && (!is_load(*h_, i_) || segment_at(*h_, i_).len == 0)) ++i_;
    }
    const elf_headers* h_;
    uint16_t i_ = 0;
};

// Segments whose sources and destinations ascend without overlap, each
// moving down: placing them piece by piece in source order leaves the bytes
// of placing them whole, one after another. Returns the end of the highest
// destination, or NO_OFFSET when they do not qualify.
uint64_t streamable_end(const elf_headers& h) {
    uint64_t src_end = 0, dest_end = 0;
    for (load_cursor c(h); !c.done(); c.advance()) {
        const segment s = c.get();
        if (s.src < src_end || s.dest < dest_end || s.dest > s.src) return NO_OFFSET;
        src_end = s.src + s.len;
        dest_end = s.dest + s.len;
    }
    return dest_end;
}

// --- Relocations -------------------------------------------------------------

// The lists in the order a backward read meets them.
constexpr unsigned LIST_32 = 0, LIST_INVERSE = 1, LISTS = 3;
constexpr uint64_t list_width[LISTS] = {4, 4, 8};
// While streaming, a field of list l is patched once the final bytes reach
// `ready_after[l]` bytes past its start: at least its width, and staggered
// so that of two overlapping fields of different lists the one of the
// earlier list always goes first, as in the plain pass.
constexpr uint64_t ready_after[LISTS] = {4, 8, 16};
const char* list_message(unsigned list) {
    if (list == LIST_32) return "32-bit relocation outside of kernel!\n";
    if (list == LIST_INVERSE) return "inverse 32-bit relocation outside of kernel!\n";
    return "64-bit relocation outside of kernel!\n";
}

// Offset of the field an entry names; a field below the output wraps to a
// huge offset.
uint64_t field_offset(uint32_t entry) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry))) + KERNEL_PHYS_TO_FIELD;
}

bool field_inside(uint64_t off, unsigned list, uint64_t extent, uint64_t buffer_size) {
    return off <= extent && off + list_width[list] <= buffer_size;
}

void patch_field(uint8_t* f, unsigned list, uint64_t delta) {
    const uint32_t delta32 = static_cast<uint32_t>(delta);
    if (list == LIST_32)
        store_u32(f, load_u32(f) + delta32);
    else if (list == LIST_INVERSE)
        store_u32(f, load_u32(f) - delta32);
    else
        store_u64(f, load_u64(f) + delta);
}

// The plain relocation pass: the table read backwards from the end of the
// decoded data, one list at a time; a list ends at its zero word.
void relocate_backwards(uint8_t* output, uint64_t decoded_len, uint64_t extent, uint64_t buffer_size, uint64_t delta) {
    uint64_t next = decoded_len;  // just above the next word to read
    for (unsigned list = 0; list < LISTS; ++list) {
        for (;;) {
            if (next < 4) fatal_error("Relocation table runs past the decoded data");
            next -= 4;
            const uint32_t entry = load_u32(output + next);
            if (entry == 0) break;
            const uint64_t off = field_offset(entry);
            if (!field_inside(off, list, extent, buffer_size)) fatal_error(list_message(list));
            patch_field(output + off, list, delta);
        }
    }
}

// One list of the table as it lies in memory, and how much of it is
// applied.
struct reloc_list {
    uint64_t first;  // offset of its first entry in the output
    uint64_t count;
    uint64_t applied;
};

// --- The unpacker --------------------------------------------------------------

class unpacker {
public:
    unpacker(const uint8_t* payload, const payload_description& d, uint8_t* output, void (*error)(const char*))
        : payload_(payload), d_(d), output_(output), error_(error), buffer_size_(output_buffer_size(d)),
          fast_strings_(cpu_has_fast_string_copy()), loads_(h_) {}

    [[nodiscard]] int64_t run(uint64_t virt_addr);

private:
    enum class outcome { done, plain, failed };

    [[nodiscard]] bool find_chunk(unsigned index, chunk& c) const;
    [[nodiscard]] bool decode(const chunk& c, uint8_t* to);
    [[nodiscard]] bool decode_at_home(unsigned index);
    [[nodiscard]] bool to_decode(unsigned index) const { return index >= next_home_ && index < early_; }
    [[nodiscard]] outcome find_table(uint64_t* table_start);
    [[nodiscard]] outcome stream(uint64_t delta, frame_walk& walk);
    void place_through(uint64_t end, bool copy);
    [[nodiscard]] bool lands_at_once(const chunk& c, uint64_t* shift) const;
    [[nodiscard]] bool covered_by_segments(uint64_t begin, uint64_t end) const;
    void relocate_below(uint64_t end, uint64_t delta);
    [[nodiscard]] bool finish_plainly(uint64_t delta, frame_walk& walk);
    void move_down(uint64_t dest, uint64_t src, uint64_t len);

    const uint8_t* payload_;
    const payload_description& d_;
    uint8_t* output_;
    void (*error_)(const char*);
    uint64_t buffer_size_;
    bool fast_strings_;

    unsigned chunks_ = 0;
    chunk first_{};
    unsigned next_home_ = 0;  // chunks [next_home_, early_) are still to decode
    unsigned early_ = 0;      // chunks [early_, chunks_) were decoded first, at home
    elf_headers h_{};
    bool headers_read_ = false;
    load_cursor loads_;    // the PT_LOAD being placed
    uint64_t placed_ = 0;  // bytes of it placed
    reloc_list lists_[LISTS] = {};
    uint64_t relocated_to_ = 0;  // every relocation ready below it is applied
};

// Walks the frame from its start: only while it lies apart from the output.
bool unpacker::find_chunk(unsigned index, chunk& c) const {
    frame_walk w(payload_, d_);
    for (unsigned i = 0; i <= index; ++i)
        if (w.next(c, error_) != frame_walk::found) return false;  // not met: the survey found it
    return true;
}

bool unpacker::decode(const chunk& c, uint8_t* to) {
    const int got = lz4_decode_block(c.block, to, c.word, c.dest_len);
    if (got < 0 || static_cast<uint32_t>(got) != c.dest_len) {
        error_("Decoding failed");
        return false;
    }
    return true;
}

// Decodes a chunk at its own place in the decoded data.
bool unpacker::decode_at_home(unsigned index) {
    chunk c;
    return find_chunk(index, c) && decode(c, output_ + c.at);
}

// Copies downwards: dest is never above src.
void unpacker::move_down(uint64_t dest, uint64_t src, uint64_t len) {
    if (dest == src || len == 0) return;
    if (fast_strings_)
        arch::copy_string_bytes(output_ + dest, output_ + src, len);
    else
        memmove(output_ + dest, output_ + src, len);
}

// Places every segment byte whose source lies below `end`: copies it down,
// or only counts it when it was decoded to its destination.
void unpacker::place_through(uint64_t end, bool copy) {
    for (; !loads_.done(); loads_.advance(), placed_ = 0) {
        const segment s = loads_.get();
        const uint64_t from = s.src + placed_;
        if (from >= end) return;
        const uint64_t n = min_u64(s.src + s.len, end) - from;
        if (copy) move_down(s.dest + placed_, from, n);
        placed_ += n;
        if (placed_ < s.len) return;
    }
}

// True when every byte of the chunk belongs to a run of segments that lie
// one after another and move by the same distance (*shift), and the
// chunk's own place is covered by segments, so that none of its bytes must
// also stay where it would be decoded.
bool unpacker::lands_at_once(const chunk& c, uint64_t* shift) const {
    if (loads_.done()) return false;
    const segment first = loads_.get();
    if (first.src + placed_ != c.at) return false;
    const uint64_t end = c.at + c.dest_len;
    *shift = first.shift();
    load_cursor run = loads_;
    for (uint64_t reached = first.src + first.len; reached < end; reached += run.get().len) {
        run.advance();
        if (run.done() || run.get().src != reached || run.get().shift() != *shift) return false;
    }
    return covered_by_segments(c.at, end);
}

bool unpacker::covered_by_segments(uint64_t begin, uint64_t end) const {
    for (load_cursor c = loads_; !c.done() && begin < end; c.advance()) {
        const segment s = c.get();
        if (s.dest + s.len <= begin) continue;
        if (s.dest > begin) return false;
        begin = s.dest + s.len;
    }
    return begin >= end;
}

// Applies each listed relocation that is ready below `end`, in steps of a
// few cache-sized windows so that the three lists patch the same lines
// while they are near.
void unpacker::relocate_below(uint64_t end, uint64_t delta) {
    constexpr uint64_t WINDOW = 0x10000;
    while (relocated_to_ < end) {
        const uint64_t to = end - relocated_to_ > WINDOW ? relocated_to_ + WINDOW : end;
        for (unsigned l = 0; l < LISTS; ++l) {
            reloc_list& list = lists_[l];
            // Locals: the patches could alias the list's fields.
            const uint8_t* entry = output_ + list.first + 4 * list.applied;
            const uint8_t* const last = output_ + list.first + 4 * list.count;
            const uint64_t ready = ready_after[l];
            for (; entry < last; entry += 4) {
                const uint64_t off = field_offset(load_u32(entry));
                if (off + ready > to) break;
                patch_field(output_ + off, l, delta);
            }
            list.applied = static_cast<uint64_t>(entry - (output_ + list.first)) / 4;
        }
        relocated_to_ = to;
    }
}

// Decodes the chunks that hold the relocation table, from the last one
// down, and finds its lists. `plain` when the plain pass must read the
// table: a field outside, or a list whose fields do not ascend apart from
// each other (the plain pass patches each list downwards).
unpacker::outcome unpacker::find_table(uint64_t* table_start) {
    uint64_t next = d_.output_len;  // just above the next word to read
    for (unsigned l = 0; l < LISTS; ++l) {
        const uint64_t list_end = next;
        uint64_t above = NO_OFFSET;  // the field read before, higher in memory
        for (;;) {
            if (next < 4) return outcome::plain;
            // Decoded so far: [0, next_home_) and [early_, chunks_) in chunks.
            while (early_ > next_home_ && next - 4 < uint64_t{early_} * LZ4_LEGACY_CHUNK) {
                if (!decode_at_home(early_ - 1)) return outcome::failed;
                --early_;
            }
            next -= 4;
            const uint32_t entry = load_u32(output_ + next);
            if (entry == 0) break;
            const uint64_t off = field_offset(entry);
            if (!field_inside(off, l, d_.relocation_extent, buffer_size_)) return outcome::plain;
            if (off != above && off + list_width[l] > above) return outcome::plain;
            above = off;
        }
        lists_[l] = {next + 4, (list_end - next - 4) / 4, 0};
    }
    *table_start = next;
    return outcome::done;
}

// `walk` stands after chunk 0, which is decoded.
unpacker::outcome unpacker::stream(uint64_t delta, frame_walk& walk) {
    const uint64_t dest_end = streamable_end(h_);
    if (dest_end == NO_OFFSET) return outcome::plain;
    // Decoding in place (the frame inside the output buffer, each chunk's
    // bytes landing behind the input still to be read), the table's chunks
    // cannot go first: the relocations then come after the last chunk, by
    // the plain pass. Placement writes nothing above the chunk being
    // decoded, so it still streams.
    const auto at = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
    const bool in_place = at(payload_) < at(output_) + buffer_size_ && at(output_) < at(payload_) + d_.input_len;
    const uint64_t stream_delta = in_place ? 0 : delta;
    if (stream_delta != 0) {
        uint64_t table_start;
        const outcome t = find_table(&table_start);
        if (t != outcome::done) return t;
        // Neither a segment nor a field may reach the table.
        if (dest_end > table_start || d_.relocation_extent + 8 > table_start) return outcome::plain;
    }
    loads_ = load_cursor(h_);
    for (unsigned i = 0; i < chunks_; ++i) {
        chunk c = first_;
        if (i > 0 && walk.next(c, error_) != frame_walk::found) return outcome::failed;  // not met: surveyed
        uint64_t shift;
        if (to_decode(i) && lands_at_once(c, &shift)) {
            if (!decode(c, output_ + c.at - shift)) return outcome::failed;
            place_through(c.at + c.dest_len, false);
        } else {
            if (to_decode(i) && !decode(c, output_ + c.at)) return outcome::failed;
            place_through(c.at + c.dest_len, true);
        }
        if (stream_delta == 0) continue;
        // Below the bytes yet to be decoded and below the next destination
        // to be written, every byte is final.
        uint64_t final_end = c.at + c.dest_len;
        if (!loads_.done()) final_end = min_u64(final_end, loads_.get().dest + placed_);
        relocate_below(final_end, delta);
    }
    // Every field lies inside the buffer.
    if (stream_delta != 0) relocate_below(buffer_size_ + ready_after[LISTS - 1], delta);
    if (stream_delta != delta) relocate_backwards(output_, d_.output_len, d_.relocation_extent, buffer_size_, delta);
    return outcome::done;
}

// `walk` stands before chunk next_home_.
bool unpacker::finish_plainly(uint64_t delta, frame_walk& walk) {
    for (unsigned i = next_home_; i < early_; ++i) {
        chunk c;
        if (walk.next(c, error_) != frame_walk::found || !decode(c, output_ + c.at)) return false;
    }
    next_home_ = early_;
    if (!headers_read_) read_headers(output_, d_.output_len, buffer_size_, h_);
    headers_read_ = true;
    for (uint16_t i = 0; i < h_.phnum; ++i) {
        if (!is_load(h_, i)) continue;
        const segment s = segment_at(h_, i);
        memmove(output_ + s.dest, output_ + s.src, s.len);
    }
    if (delta != 0) relocate_backwards(output_, d_.output_len, d_.relocation_extent, buffer_size_, delta);
    return true;
}

int64_t unpacker::run(uint64_t virt_addr) {
    // The frame's errors are found before anything is decoded.
    frame_walk w(payload_, d_);
    for (;;) {
        chunk c;
        const frame_walk::step s = w.next(c, error_);
        if (s == frame_walk::failed) return -1;
        if (s == frame_walk::ended) break;
        ++chunks_;
    }
    // A zero word or the end of the frame before the length word's bytes
    // were produced: the rest of the image was never decoded.
    if (w.decoded() != d_.output_len) {
        error_("frame holds fewer bytes than its length word");
        return -1;
    }
    early_ = chunks_;
    const uint64_t delta = virt_addr - KERNEL_LINK_PHYS;

    // Decoding in place, a chunk's output may cover input already read:
    // from here on the frame is read once, in order, each word just before
    // its chunk is decoded.
    frame_walk walk(payload_, d_);
    bool ok = true;
    if (chunks_ > 0) {
        if (walk.next(first_, error_) != frame_walk::found || !decode(first_, output_)) return -1;
        next_home_ = 1;
    }
    if (chunks_ > 0 && headers_within(output_, first_.dest_len)) {
        read_headers(output_, d_.output_len, buffer_size_, h_);
        headers_read_ = true;
        const outcome o = stream(delta, walk);
        ok = o == outcome::done || (o == outcome::plain && finish_plainly(delta, walk));
    } else {
        ok = finish_plainly(delta, walk);
    }
    if (headers_read_) heap_free(h_.phdrs);
    if (!ok) return -1;
    return static_cast<int64_t>(load_u64(h_.ehdr + E_ENTRY) - KERNEL_LINK_PHYS);
}

}  // namespace

uint64_t output_buffer_size(const payload_description& d) {
    return output_buffer_size(d.output_len, d.kernel_footprint);
}

int64_t unpack_payload(const uint8_t* payload, const payload_description& d, uint8_t* output, uint64_t virt_addr,
                       void (*error)(const char*)) {
    if (heap_base == 0) {
        heap_base = reinterpret_cast<uint64_t>(boot_heap);
        heap_end = heap_base + BOOT_HEAP_SIZE;
    }
    if (output == nullptr) {
        error("NULL output pointer and no flush function provided");
        return -1;
    }
    if (d.input_len < 8 || load_u32(payload) != LZ4_LEGACY_MAGIC) {
        error("invalid header");
        return -1;
    }
    // The trailing word must be the length the build fixed: the buffer is
    // sized from that, and the table is found from it.
    if (load_u32(payload + d.input_len - 4) != d.output_len) {
        error("length word does not match the decoded length");
        return -1;
    }
    unpacker u(payload, d, output, error);
    return u.run(virt_addr);
}

}  // namespace boot
