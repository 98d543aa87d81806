#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/compiler.h"
#include "boot/layout_check.h"
#include "efi/guids.h"
#include "efi/tables.h"

// UEFI configuration-table lookup through what boot_params records of the
// firmware (efi_info, the setup_data chain).

namespace boot {

// The firmware's records, as the stub declares them.
using efi::efi_config_table_32_t;
using efi::efi_config_table_64_t;
using efi::efi_guid_t;
using efi::efi_system_table_32_t;
using efi::efi_system_table_64_t;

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
