#pragma once
// Joins the real-mode and protected-mode parts of kernel-image, fills the
// header and PE fields that depend on the linked result, checks the layout
// and writes the trailing CRC word.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mkimage {

using symbol_table = std::map<std::string, uint64_t>;

// Parses `nm -P` output ("name type value [size]", value in hex).
[[nodiscard]] bool parse_nm_output(const std::string& text, symbol_table& out, std::string& error);

// Collects "#define NAME VALUE" lines whose value is a number.
[[nodiscard]] std::map<std::string, uint64_t> parse_defines(const std::string& text);

// CRC-32 register (reflected polynomial 0xedb88320) after feeding data,
// without the final inversion. Starting from 0xffffffff, the standard
// CRC-32 of data is the complement of the result, and appending the
// result little-endian makes the standard CRC-32 of the whole 0xffffffff.
[[nodiscard]] uint32_t crc32_register(const uint8_t* data, size_t size, uint32_t crc = 0xffffffff);

struct init_size_inputs {
    uint64_t memory_size;         // protected-mode part in memory
    uint64_t payload_length;      // frame with its trailing size word
    uint64_t payload_end;         // offset of the payload's end in the part
    uint64_t payload_output_len;  // decoded length
    uint64_t kernel_footprint;    // the kernel proper's run-time size
};

struct init_size_terms {
    uint64_t formula;        // memory size + extraction offset
    uint64_t output_buffer;  // what the unpacker reserves: boot::output_buffer_size
    uint64_t live_part;      // keeps the copy's part after the payload above
                             // what is written from base (see below)
    uint64_t init_size;      // the largest of the three
};

// init_size: the formula maxed with the output buffer, and the live-part
// term. The head places its copy at base + init_size - memory size and the
// kernel proper is decoded and placed from base, writing up to base +
// max(decoded length, footprint): the unpacker the decoded data, the kernel
// proper its own .bss and .brk, which it clears while it still runs on the
// decompressor's page tables. The copy's part after the payload (code,
// data, stack, heap, page tables, the paging switch's top-level page) is in
// use all that time, so it must start at or above that end. The first two
// terms place it there unless the footprint sets the output buffer and
// ends within that part's size below the buffer's 2 MiB-rounded end; the
// third term covers that case.
[[nodiscard]] init_size_terms compute_init_size(const init_size_inputs& in);

struct image_parts {
    std::vector<uint8_t> realmode;  // flat binary of the real-mode link
    std::vector<uint8_t> pmode;     // flat binary of the protected-mode link
    symbol_table realmode_symbols;
    symbol_table pmode_symbols;
    uint64_t payload_input_len;
    uint64_t payload_output_len;
    uint64_t kernel_footprint;
};

// The finished file, or nullopt with error set when a part is inconsistent.
[[nodiscard]] std::optional<std::vector<uint8_t>> build_image(const image_parts& parts, std::string& error);

}  // namespace mkimage
