/*
 * Fixes the byte layout of a PE32+ image's headers so that they can be copied as plain structs.
 * The u32 at 0x3c leads to the signature, after which the COFF header, the optional header and the
 * section table follow back to back. Packing and the asserts pin sizes and offsets, so an edit
 * that shifts a checked field stops the build.
 */
#pragma once
// PE/COFF records of the image's header, as laid out in the file.
#include <cstddef>
#include <cstdint>

namespace mkimage {

inline constexpr uint32_t MZ_PE_OFFSET_FIELD = 0x3c;  // u32: file offset of "PE\0\0"
inline constexpr uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t PE32PLUS_MAGIC = 0x20b;

// COFF file header, directly after the PE signature.
struct [[gnu::packed]] coff_header {
    uint16_t machine;
    uint16_t number_of_sections;
    uint32_t time_date_stamp;
    uint32_t pointer_to_symbol_table;
    uint32_t number_of_symbols;
    // The section table starts this many bytes after the COFF header: 0xa0 with the struct below.
    uint16_t size_of_optional_header;
    uint16_t characteristics;
};
static_assert(sizeof(coff_header) == 20);

// PE32+ optional header with six data directories.
struct [[gnu::packed]] pe32plus_optional_header {
    uint16_t magic;
    uint8_t major_linker_version;
    uint8_t minor_linker_version;
    uint32_t size_of_code;
    uint32_t size_of_initialized_data;
    uint32_t size_of_uninitialized_data;
    uint32_t address_of_entry_point;
    uint32_t base_of_code;
    uint64_t image_base;
    uint32_t section_alignment;
    uint32_t file_alignment;
    uint16_t os_version[2];
    uint16_t image_version[2];
    uint16_t subsystem_version[2];
    uint32_t win32_version_value;
    uint32_t size_of_image;
    uint32_t size_of_headers;
    uint32_t checksum;
    uint16_t subsystem;
    uint16_t dll_characteristics;
    uint64_t stack_reserve, stack_commit, heap_reserve, heap_commit;
    uint32_t loader_flags;
    uint32_t number_of_rva_and_sizes;
    // Each element holds an RVA in its low 32 bits and a size in its high 32. The array starts at
    // 112, and 112 + 6 * 8 = 0xa0.
    uint64_t data_directories[6];
};
static_assert(sizeof(pe32plus_optional_header) == 0xa0);
static_assert(offsetof(pe32plus_optional_header, address_of_entry_point) == 16);
static_assert(offsetof(pe32plus_optional_header, size_of_image) == 56);
static_assert(offsetof(pe32plus_optional_header, number_of_rva_and_sizes) == 108);

// One entry of the section table.
struct [[gnu::packed]] section_header {
    // Padded with NULs; a name of eight characters has no terminator.
    char name[8];
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t size_of_raw_data;
    uint32_t pointer_to_raw_data;
    uint32_t pointer_to_relocations;
    uint32_t pointer_to_linenumbers;
    uint16_t number_of_relocations;
    uint16_t number_of_linenumbers;
    uint32_t characteristics;
};
static_assert(sizeof(section_header) == 40);

}  // namespace mkimage
