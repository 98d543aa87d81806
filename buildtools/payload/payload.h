#pragma once
// The payload container: an LZ4 legacy frame of the stripped kernel proper
// followed by its relocation table, then the u32 decoded length.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boot/kernel_layout.h"
#include "boot/payload_format.h"
#include "elf64.h"

namespace buildtools {

using boot::KERNEL_LINK_PHYS;
using boot::KERNEL_LINK_VIRT;
using boot::LZ4_LEGACY_CHUNK;
using boot::LZ4_LEGACY_MAGIC;

// Magic, then per 8 MiB of data {u32 compressed size, raw LZ4 block}, then
// the u32 length of data. Returns nullopt if compression fails.
std::optional<std::vector<uint8_t>> make_lz4_legacy_frame(const std::vector<uint8_t>& data);

struct payload_constants_values {
    uint64_t kernel_footprint;    // end of .brk (or of the last segment) - image start
    uint64_t kernel_text_size;    // start of .rodata - image start
    uint32_t payload_input_len;   // frame with its trailing length word
    uint32_t payload_output_len;  // stripped ELF + relocation table
    uint64_t relocation_extent;   // start of .bss - image start
};

// Checks that the unpacker can place elf's segments without losing data
// (link addresses, 2 MiB alignment, each segment moving down, the table
// behind the data left untouched) and computes the constants.
std::optional<payload_constants_values> compute_payload_constants(const elf_file& elf, uint64_t payload_input_len,
                                                                  uint64_t payload_output_len, std::string& error);

// Text of the generated payload_constants.h.
std::string payload_constants_header(const payload_constants_values& v, const std::string& source);

}  // namespace buildtools
