#pragma once
#include <stdint.h>

#include "efi/types.h"

// Secure Boot state from the firmware's variables (boot sequence step 11).

namespace efi {

// EFI_GLOBAL_VARIABLE and the vendor GUID of the shim loader's variables.
inline constexpr efi_guid_t EFI_GLOBAL_VARIABLE_GUID = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
inline constexpr efi_guid_t SHIM_LOCK_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

inline constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;

// The state once asked (a value of boot::efi_secureboot_mode), 0 before.
extern uint32_t secure_boot_state_cache;

// GetVariable with its five arguments unchanged.
[[nodiscard]] efi_status read_firmware_variable(const char16* name, const efi_guid_t* vendor,
                                                uint32_t* attributes, uint64_t* size, void* data);

// 1 (unknown), 2 (disabled) or 3 (enabled); decided on the first call.
[[nodiscard]] uint32_t query_secure_boot_state();

}  // namespace efi
