#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/compiler.h"
#include "boot/layout_check.h"

// UEFI configuration-table lookup through what boot_params records of the
// firmware (efi_info, the setup_data chain).

namespace boot {

// EFI_GUID in the UEFI byte layout: the first three fields little-endian.
struct efi_guid_t {
    uint8_t b[16];
};
static_assert(sizeof(efi_guid_t) == 16);

constexpr efi_guid_t make_efi_guid(uint32_t a, uint16_t b, uint16_t c, uint8_t d0, uint8_t d1, uint8_t d2,
                                   uint8_t d3, uint8_t d4, uint8_t d5, uint8_t d6, uint8_t d7) {
    return {{static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
             static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
             static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), d0, d1, d2, d3, d4, d5, d6, d7}};
}

// 8868e871-e4f1-11d3-bc22-0080c73c8881
inline constexpr efi_guid_t ACPI_20_TABLE_GUID =
    make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
// eb9d2d30-2d88-11d3-9a16-0090273fc14d
inline constexpr efi_guid_t ACPI_TABLE_GUID =
    make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// EFI_SYSTEM_TABLE of 64-bit firmware, up to its configuration-table fields.
struct BOOT_PACKED efi_system_table_64_t {
    uint8_t head[0x68];
    uint32_t nr_tables;
    uint32_t _pad;
    uint64_t tables;
};
static_assert(sizeof(efi_system_table_64_t) == 120);
BOOT_FIELD(efi_system_table_64_t, nr_tables, 0x68, 4);
BOOT_FIELD(efi_system_table_64_t, tables, 0x70, 8);

// EFI_SYSTEM_TABLE of 32-bit firmware.
struct BOOT_PACKED efi_system_table_32_t {
    uint8_t head[0x40];
    uint32_t nr_tables;
    uint32_t tables;
};
static_assert(sizeof(efi_system_table_32_t) == 0x48);
BOOT_FIELD(efi_system_table_32_t, nr_tables, 0x40, 4);
BOOT_FIELD(efi_system_table_32_t, tables, 0x44, 4);

// EFI_CONFIGURATION_TABLE entries of 64-bit and 32-bit firmware.
struct BOOT_PACKED efi_config_table_64_t {
    efi_guid_t guid;
    uint64_t table;
};
static_assert(sizeof(efi_config_table_64_t) == 24);
BOOT_FIELD(efi_config_table_64_t, guid, 0, 16);
BOOT_FIELD(efi_config_table_64_t, table, 16, 8);

struct BOOT_PACKED efi_config_table_32_t {
    efi_guid_t guid;
    uint32_t table;
};
static_assert(sizeof(efi_config_table_32_t) == 20);
BOOT_FIELD(efi_config_table_32_t, guid, 0, 16);
BOOT_FIELD(efi_config_table_32_t, table, 16, 4);

// Results of efi_firmware_kind.
inline constexpr int EFI_FIRMWARE_64 = 0;
inline constexpr int EFI_FIRMWARE_32 = 1;
inline constexpr int EFI_FIRMWARE_NONE = 2;

// 0 for "EL64", 1 for "EL32" in efi_loader_signature, else 2.
[[nodiscard]] int efi_firmware_kind(const boot_params* bp);

// efi_systab_hi << 32 | efi_systab, whatever the signature says.
[[nodiscard]] uint64_t efi_systab_address(const boot_params* bp);

// Address and entry count of the firmware's configuration table: 0, or -22
// with nothing written when an output is null, no system table is recorded
// or there is no UEFI firmware. On 64-bit firmware the first setup_data
// record of type 4 with a non-zero `tables` overrides the address.
[[nodiscard]] int efi_config_table_location(const boot_params* bp, uint64_t* table, uint32_t* count);

// The `table` value of the first entry with the given GUID; 0 when none, the
// count is 0 or there is no UEFI firmware.
[[nodiscard]] uint64_t efi_find_config_entry(const boot_params* bp, uint64_t table, uint32_t count,
                                             const efi_guid_t& guid);

}  // namespace boot
