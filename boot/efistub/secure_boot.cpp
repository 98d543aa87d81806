/*
 * Turns firmware variables into one Secure Boot mode and remembers it. query_secure_boot_state
 * decides on its first call and then serves the cached value, so later changes to the variables go
 * unseen. Reads pass through read_firmware_variable to the firmware. Only a SecureBoot read that
 * fails for a reason other than not-found gives unknown; failures of the two later reads fall back
 * to defaults.
 */
#include "efistub/secure_boot.h"

#include "boot/boot_params.h"
#include "efistub/firmware.h"
#include "efistub/services.h"

namespace efi {

constinit uint32_t secure_boot_state_cache = 0;

namespace {

const char16* wide(const char16_t* s) { return reinterpret_cast<const char16*>(s); }

// A one-byte variable; the byte keeps its value when the read fails.
efi_status read_byte(const char16_t* name, const efi_guid_t* vendor, uint32_t* attributes, uint8_t* byte) {
    uint64_t size = 1;
    return read_firmware_variable(wide(name), vendor, attributes, &size, byte);
}

uint32_t decide_secure_boot_state() {
    uint8_t secure_boot = 0;
    const efi_status status = read_byte(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND) return boot::efi_secureboot_mode_disabled;
    if (status != EFI_SUCCESS) {
        stub_printk(STUB_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return boot::efi_secureboot_mode_unknown;
    }

    uint8_t setup_mode = 0;
    (void)read_byte(u"SetupMode", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &setup_mode);
    // A failed SetupMode read leaves 0, so it doesn't disable anything: SecureBoot 1 without
    // SetupMode goes on to the shim check.
    if (secure_boot == 0 || setup_mode == 1) return boot::efi_secureboot_mode_disabled;

    // The shim loader's own switch: a volatile MokSBStateRT of 1 means its
    // validation is off.
    uint8_t moksb = 0;
    uint32_t attributes = 0;
    if (read_byte(u"MokSBStateRT", &SHIM_LOCK_GUID, &attributes, &moksb) == EFI_SUCCESS &&
        (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && moksb == 1)
        return boot::efi_secureboot_mode_disabled;

    stub_printk(STUB_INFO "UEFI Secure Boot is enabled.\n");
    return boot::efi_secureboot_mode_enabled;
}

}  // namespace

efi_status read_firmware_variable(const char16* name, const efi_guid_t* vendor, uint32_t* attributes, uint64_t* size,
                                  void* data) {
    return rt_get_variable(name, vendor, attributes, size, data);
}

uint32_t query_secure_boot_state() {
    // 0 can mean "not asked yet" because the modes start at 1. An unknown result is cached too and
    // not retried.
    if (secure_boot_state_cache == 0) secure_boot_state_cache = decide_secure_boot_state();
    return secure_boot_state_cache;
}

}  // namespace efi
