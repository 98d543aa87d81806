#pragma once
#include <stdint.h>

#include "efi/guids.h"
#include "efi/types.h"

// Secure Boot state from the firmware's variables (boot sequence step 11).

namespace efi {

// The state once asked (a value of boot::efi_secureboot_mode), 0 before.
extern uint32_t secure_boot_state_cache;

// GetVariable with its five arguments unchanged.
[[nodiscard]] efi_status read_firmware_variable(const char16* name, const efi_guid_t* vendor, uint32_t* attributes,
                                                uint64_t* size, void* data);

// 1 (unknown), 2 (disabled) or 3 (enabled); decided on the first call.
[[nodiscard]] uint32_t query_secure_boot_state();

}  // namespace efi
