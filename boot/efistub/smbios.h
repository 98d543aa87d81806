#pragma once
#include <stdint.h>

#include "boot/layout_check.h"
#include "efi/guids.h"
#include "efi/types.h"

// SMBIOS records through EFI_SMBIOS_PROTOCOL.

namespace efi {

// EFI_SMBIOS_PROTOCOL members: Add, UpdateString, Remove, GetNext.
inline constexpr unsigned SMBIOS_GET_NEXT = 3;
// The handle with which GetNext starts from the first record.
inline constexpr uint16_t SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

// Header of every SMBIOS record; its strings follow the length bytes of the
// formatted area.
struct dmi_header {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
};
static_assert(sizeof(dmi_header) == 4);
BOOT_FIELD(dmi_header, length, 1, 1);
BOOT_FIELD(dmi_header, handle, 2, 2);

inline constexpr uint8_t SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
// Type 1: string number of the product name.
inline constexpr uint8_t SMBIOS_SYSTEM_PRODUCT_NAME = 5;

// The first record of this type, or null.
[[nodiscard]] const dmi_header* find_smbios_record(uint8_t type);

// The string whose number is the byte at string_number (inside record), or
// null: for no record, the string number 0 ("no string"), or a number that
// steps over the empty string ending the set (the end mark itself is
// returned, as an empty string).
[[nodiscard]] const char* smbios_record_string(const dmi_header* record, const uint8_t* string_number);

}  // namespace efi
