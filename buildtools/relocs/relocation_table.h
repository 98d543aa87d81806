#pragma once
// Relocation lists of a kernel-proper ELF linked with --emit-relocs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf64.h"

namespace buildtools {

inline constexpr uint32_t R_X86_64_NONE = 0;
inline constexpr uint32_t R_X86_64_64 = 1;
inline constexpr uint32_t R_X86_64_PC32 = 2;
inline constexpr uint32_t R_X86_64_PLT32 = 4;
inline constexpr uint32_t R_X86_64_32 = 10;
inline constexpr uint32_t R_X86_64_32S = 11;

// Each entry is the low 32 bits of the kernel virtual address of a field;
// every list is in ascending address order.
struct relocation_lists {
    std::vector<uint32_t> list64;     // R_X86_64_64: add delta to the u64
    std::vector<uint32_t> inverse32;  // PC32/PLT32 against absolute symbols: subtract
    std::vector<uint32_t> list32;     // R_X86_64_32/32S: add delta to the u32
};

// Where the image starts (lowest PT_LOAD p_vaddr) and the relocation
// extent (offset of .bss from there); fields must lie at offsets 0..extent.
struct image_bounds {
    uint64_t start;
    uint64_t extent;
};

std::optional<image_bounds> find_image_bounds(const elf_file& elf, std::string& error);

// Collects the lists; refuses relocation kinds it does not know in
// allocated sections and fields outside the image.
std::optional<relocation_lists> collect_relocations(const elf_file& elf, std::string& error);

// The table as it follows the kernel proper in the decoded payload:
// u32 0, 64-bit list, u32 0, inverse list, u32 0, 32-bit list.
std::vector<uint8_t> serialize_table(const relocation_lists& lists);

}  // namespace buildtools
