#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "efi/guids.h"
#include "efi/types.h"

// Apple firmware: its device properties in a setup_data record of type 5,
// and on listed models the OS identification (boot sequence step 16).

namespace efi {

// Device-properties protocol: UINTN version, then four methods; the fourth
// lists every property.
inline constexpr uint64_t APPLE_PROPERTIES_VERSION = 0x10000;
inline constexpr uint64_t APPLE_PROPERTIES_GET_ALL_64 = 0x20;
inline constexpr uint64_t APPLE_PROPERTIES_GET_ALL_32 = 0x10;

// apple_set_os (64-bit firmware only): u64 version, then the methods that
// set the OS version and the OS vendor, each taking one ASCII string.
inline constexpr uint64_t APPLE_SET_OS_VERSION = 0x08;
inline constexpr uint64_t APPLE_SET_OS_VENDOR = 0x10;

// Models that are told the OS identity (SMBIOS type-1 product names).
inline constexpr char set_os_model_names[8][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

// Whether the system table's firmware vendor is exactly "Apple".
[[nodiscard]] bool apple_firmware();

// On Apple firmware: the device properties record, then the OS
// identification on listed models of 64-bit firmware. Never stops the boot.
void apply_apple_quirks(boot::boot_params* bp);

}  // namespace efi
