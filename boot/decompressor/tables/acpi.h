#pragma once
#include <stdint.h>

#include "boot/compiler.h"
#include "boot/layout_check.h"
#include "decompressor/mm/mem_region.h"

// ACPI root pointer lookup and the SRAT's non-hot-pluggable memory ranges.

namespace boot {

// ACPI RSDP (36 bytes; revisions 0 and 1 have only the first 20).
struct BOOT_PACKED acpi_table_rsdp {
    char signature[8];
    uint8_t checksum;
    char oem_id[6];
    uint8_t revision;
    uint32_t rsdt_physical_address;
    uint32_t length;
    uint64_t xsdt_physical_address;
    uint8_t extended_checksum;
    uint8_t reserved[3];
};
static_assert(sizeof(acpi_table_rsdp) == 36);
BOOT_FIELD(acpi_table_rsdp, checksum, 8, 1);
BOOT_FIELD(acpi_table_rsdp, oem_id, 9, 6);
BOOT_FIELD(acpi_table_rsdp, revision, 15, 1);
BOOT_FIELD(acpi_table_rsdp, rsdt_physical_address, 16, 4);
BOOT_FIELD(acpi_table_rsdp, length, 20, 4);
BOOT_FIELD(acpi_table_rsdp, xsdt_physical_address, 24, 8);
BOOT_FIELD(acpi_table_rsdp, extended_checksum, 32, 1);
BOOT_FIELD(acpi_table_rsdp, reserved, 33, 3);

// ACPI system description table header.
struct BOOT_PACKED acpi_table_header {
    char signature[4];
    uint32_t length;
    uint8_t revision;
    uint8_t checksum;
    char oem_id[6];
    char oem_table_id[8];
    uint32_t oem_revision;
    char asl_compiler_id[4];
    uint32_t asl_compiler_revision;
};
static_assert(sizeof(acpi_table_header) == 36);
BOOT_FIELD(acpi_table_header, length, 4, 4);
BOOT_FIELD(acpi_table_header, checksum, 9, 1);

// SRAT: header, table revision, reserved; subtables from +48.
struct BOOT_PACKED acpi_table_srat {
    acpi_table_header header;
    uint32_t table_revision;
    uint64_t reserved;
};
static_assert(sizeof(acpi_table_srat) == 48);
BOOT_FIELD(acpi_table_srat, table_revision, 36, 4);

struct BOOT_PACKED acpi_subtable_header {
    uint8_t type;
    uint8_t length;
};
static_assert(sizeof(acpi_subtable_header) == 2);

// SRAT memory affinity structure (subtable type 1).
struct BOOT_PACKED acpi_srat_mem_affinity {
    acpi_subtable_header header;
    uint32_t proximity_domain;
    uint16_t reserved;
    uint64_t base_address;
    uint64_t length;
    uint32_t reserved1;
    uint32_t flags;
    uint64_t reserved2;
};
static_assert(sizeof(acpi_srat_mem_affinity) == 40);
BOOT_FIELD(acpi_srat_mem_affinity, proximity_domain, 2, 4);
BOOT_FIELD(acpi_srat_mem_affinity, reserved, 6, 2);
BOOT_FIELD(acpi_srat_mem_affinity, base_address, 8, 8);
BOOT_FIELD(acpi_srat_mem_affinity, length, 16, 8);
BOOT_FIELD(acpi_srat_mem_affinity, reserved1, 24, 4);
BOOT_FIELD(acpi_srat_mem_affinity, flags, 28, 4);
BOOT_FIELD(acpi_srat_mem_affinity, reserved2, 32, 8);

inline constexpr uint8_t ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1;
inline constexpr uint32_t ACPI_SRAT_MEM_HOT_PLUGGABLE = 1u << 1;

// Segment word of the extended BIOS data area, and the BIOS read-only area.
inline constexpr uint64_t BIOS_EBDA_SEGMENT_WORD = 0x40e;
inline constexpr uint64_t BIOS_EBDA_SCAN_LENGTH = 0x400;
inline constexpr uint64_t BIOS_ROM_AREA_START = 0xe0000;
inline constexpr uint64_t BIOS_ROM_AREA_END = 0x100000;

inline constexpr unsigned MAX_IMMOVABLE_RANGES = 2048;

// Non-hot-pluggable ranges of the SRAT, filled by collect_immovable_memory.
extern mem_region immovable_ranges[MAX_IMMOVABLE_RANGES];

// Physical address of the RSDP, or 0: the loader's acpi_rsdp_addr, else the
// UEFI configuration table (ACPI 2.0 before 1.0), else the EBDA and BIOS
// area scans. Halts when boot_params claims UEFI firmware whose tables
// cannot be located.
[[nodiscard]] uint64_t find_acpi_rsdp();

// Number of SRAT memory ranges that are not hot-pluggable, stored from
// immovable_ranges[0]; 0 when there is no usable SRAT, "acpi=off" is given,
// or the table is malformed or holds 2048 ranges or more.
[[nodiscard]] int collect_immovable_memory();

}  // namespace boot
