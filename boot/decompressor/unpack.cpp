#include "decompressor/unpack.h"

#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/lz4_block.h"
#include "decompressor/string.h"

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
constexpr uint64_t SEGMENT_ALIGN_MASK = OUTPUT_ALIGN - 1;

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

// Decodes the frame's chunks into output; false after a reported error.
bool decode_frame(const uint8_t* payload, const payload_description& d, uint8_t* output,
                  void (*error)(const char*)) {
    const uint8_t* input = payload + 4;
    int64_t remaining = static_cast<int64_t>(d.input_len) - 8;
    uint64_t decoded = 0;
    while (remaining > 3) {
        uint32_t word = load_u32(input);
        if (word == LZ4_LEGACY_MAGIC) {
            input += 4;
            remaining -= 4;
            continue;
        }
        if (word == 0) break;
        const uint8_t* block = input + 4;
        remaining -= 4;
        if (word > static_cast<uint64_t>(remaining)) {
            error("data corrupted");
            return false;
        }
        if (decoded == d.output_len) {
            error("frame holds more chunks than its length word");
            return false;
        }
        uint64_t left = d.output_len - decoded;
        uint32_t dest_len = static_cast<uint32_t>(left < LZ4_LEGACY_CHUNK ? left : LZ4_LEGACY_CHUNK);
        int got = lz4_decode_block(block, output + decoded, word, dest_len);
        if (got < 0 || static_cast<uint32_t>(got) != dest_len) {
            error("Decoding failed");
            return false;
        }
        decoded += dest_len;
        remaining -= word;
        input = block + word;
    }
    // A zero word or the end of the frame before the length word's bytes
    // were produced: the rest of the image was never decoded.
    if (decoded != d.output_len) {
        error("frame holds fewer bytes than its length word");
        return false;
    }
    return true;
}

// Moves every PT_LOAD to output + p_paddr - 0x1000000; returns e_entry.
uint64_t place_segments(uint8_t* output, uint64_t decoded_len, uint64_t buffer_size) {
    if (decoded_len < ELF_HEADER_SIZE) fatal_error("ELF header outside of the decoded data");
    uint8_t ehdr[ELF_HEADER_SIZE];
    memcpy(ehdr, output, ELF_HEADER_SIZE);
    if (ehdr[0] != 0x7f || ehdr[1] != 'E' || ehdr[2] != 'L' || ehdr[3] != 'F')
        fatal_error("Kernel is not a valid ELF file");

    const uint64_t phoff = load_u64(ehdr + E_PHOFF);
    const uint16_t phnum = load_u16(ehdr + E_PHNUM);
    const uint64_t phdrs_len = uint64_t{phnum} * PHDR_SIZE;
    if (phoff > decoded_len || phdrs_len > decoded_len - phoff)
        fatal_error("Program headers outside of the decoded data");

    // The headers are copied aside: the first segment lands on them.
    auto* phdrs = static_cast<uint8_t*>(heap_alloc(static_cast<int32_t>(phdrs_len)));
    if (phdrs == nullptr) fatal_error("Failed to allocate space for phdrs");
    memcpy(phdrs, output + phoff, phdrs_len);

    for (uint16_t i = 0; i < phnum; ++i) {
        const uint8_t* ph = phdrs + uint64_t{i} * PHDR_SIZE;
        if (load_u32(ph + P_TYPE) != PT_LOAD) continue;
        if ((load_u64(ph + P_ALIGN) & SEGMENT_ALIGN_MASK) != 0)
            fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
        const uint64_t src = load_u64(ph + P_OFFSET);
        const uint64_t paddr = load_u64(ph + P_PADDR);
        const uint64_t len = load_u64(ph + P_FILESZ);
        if (src > decoded_len || len > decoded_len - src)
            fatal_error("LOAD segment source outside of the decoded data");
        const uint64_t dest = paddr - KERNEL_LINK_PHYS;  // below the link address: wraps, refused
        if (dest > buffer_size || len > buffer_size - dest)
            fatal_error("LOAD segment destination outside of the output buffer");
        memmove(output + dest, output + src, len);
    }
    heap_free(phdrs);
    return load_u64(ehdr + E_ENTRY);
}

// Reads the table backwards from the end of the decoded data, one list at a
// time; a list ends at its zero word.
class relocation_walk {
public:
    relocation_walk(uint8_t* output, uint64_t decoded_len, uint64_t extent, uint64_t buffer_size)
        : output_(output), next_(decoded_len), extent_(extent), buffer_size_(buffer_size) {}

    // Calls patch(field) for each entry of the next list.
    template <uint64_t width, typename patch_fn>
    void list(const char* outside_message, patch_fn patch) {
        for (;;) {
            if (next_ < 4) fatal_error("Relocation table runs past the decoded data");
            next_ -= 4;
            const uint32_t entry = load_u32(output_ + next_);
            if (entry == 0) return;
            // A field below the output wraps to a huge offset.
            const uint64_t off =
                static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry))) + KERNEL_PHYS_TO_FIELD;
            if (off > extent_ || off + width > buffer_size_) fatal_error(outside_message);
            patch(output_ + off);
        }
    }

private:
    uint8_t* output_;
    uint64_t next_;  // offset just above the next word to read
    uint64_t extent_;
    uint64_t buffer_size_;
};

}  // namespace

uint64_t output_buffer_size(const payload_description& d) {
    uint64_t need = d.kernel_footprint > d.output_len ? d.kernel_footprint : d.output_len;
    return (need + SEGMENT_ALIGN_MASK) & ~SEGMENT_ALIGN_MASK;
}

int64_t unpack_payload(const uint8_t* payload, const payload_description& d, uint8_t* output,
                       uint64_t virt_addr, void (*error)(const char*)) {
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
    if (!decode_frame(payload, d, output, error)) return -1;

    const uint64_t buffer_size = output_buffer_size(d);
    const int64_t result = static_cast<int64_t>(place_segments(output, d.output_len, buffer_size) - KERNEL_LINK_PHYS);

    const uint64_t delta = virt_addr - KERNEL_LINK_PHYS;
    if (delta == 0) return result;

    const uint32_t delta32 = static_cast<uint32_t>(delta);
    relocation_walk walk(output, d.output_len, d.relocation_extent, buffer_size);
    walk.list<4>("32-bit relocation outside of kernel!\n",
                 [delta32](uint8_t* f) { store_u32(f, load_u32(f) + delta32); });
    walk.list<4>("inverse 32-bit relocation outside of kernel!\n",
                 [delta32](uint8_t* f) { store_u32(f, load_u32(f) - delta32); });
    walk.list<8>("64-bit relocation outside of kernel!\n",
                 [delta](uint8_t* f) { store_u64(f, load_u64(f) + delta); });
    return result;
}

}  // namespace boot
