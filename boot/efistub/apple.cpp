/*
 * Hands firmware data to the kernel on Apple machines and, on some models, tells the firmware
 * which OS is booting. apply_apple_quirks first checks the vendor string in the system table; on
 * any other vendor nothing else runs. It then copies the device properties into a pool buffer
 * linked into the boot_params setup_data chain. On 64-bit firmware it goes on to look up the
 * SMBIOS product name and call apple_set_os for listed models. Failures are at most printed, so
 * the caller gets no status.
 */
#include "efistub/apple.h"

#include "boot/setup_data.h"
#include "decompressor/lib/string.h"
#include "efi/tables.h"
#include "efistub/firmware.h"
#include "efistub/protocol_call.h"
#include "efistub/services.h"
#include "efistub/setup_data_chain.h"
#include "efistub/smbios.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

namespace {

// `count` works both ways: the buffer's capacity goes in, and the size the firmware reports comes
// out. The 32-bit call takes every argument as a 32-bit word, pointers included.
efi_status list_properties(uint64_t protocol_instance, uint64_t fn, void* buffer, uint32_t* count) {
    if (firmware_native()) return protocol::call_native(fn, protocol_instance, buffer, count);
    return protocol::call32(fn, lo(protocol_instance), word(buffer), word(count));
}

void retrieve_device_properties(boot::boot_params* bp) {
    uint64_t p = 0;
    if (bs_locate_protocol(&APPLE_PROPERTIES_PROTOCOL_GUID, 0, &p) != EFI_SUCCESS || p == 0) return;
    const uint64_t version = firmware_native() ? *at<uint64_t>(p) : *at<uint32_t>(p);
    if (version != APPLE_PROPERTIES_VERSION) {
        stub_printk(STUB_ERR "ERROR: Unsupported properties proto version\n");
        return;
    }
    const uint64_t fn = firmware_native() ? *at<uint64_t>(p + APPLE_PROPERTIES_GET_ALL_64)
                                          : *at<uint32_t>(p + APPLE_PROPERTIES_GET_ALL_32);
    uint32_t count = 0;
    (void)list_properties(p, fn, nullptr, &count);
    // The sizing call passed no buffer, so only its count matters, and zero means nothing to hand
    // over. If 100 bytes were offered and the firmware answers EFI_BUFFER_TOO_SMALL with 140, the
    // next pass allocates for 140; an answer of 100 or less with that status ends the attempt.
    while (count != 0) {
        void* buffer = nullptr;
        if (bs_allocate_pool(EfiLoaderData, uint64_t{count} + sizeof(boot::setup_data), &buffer) != EFI_SUCCESS ||
            buffer == nullptr) {
            stub_printk(STUB_ERR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        auto* record = static_cast<boot::setup_data*>(buffer);
        // The call overwrites `count`, so the capacity is kept here to compare with the answer.
        const uint32_t offered = count;
        const efi_status status = list_properties(p, fn, boot::setup_data_payload(record), &count);
        if (status == EFI_SUCCESS && count <= offered) {
            record->next = 0;
            record->type = boot::SETUP_APPLE_PROPERTIES;
            record->len = count;
            // From here the chain refers to the buffer, so this path must not free it.
            append_setup_data(bp, record);
            return;
        }
        bs_free_pool(record);
        // Only a larger count is worth another try; anything else would
        // hand on data the firmware did not vouch for, or never end.
        if (status != EFI_BUFFER_TOO_SMALL || count <= offered) return;
    }
}

bool listed_model(const char* name) {
    for (const char(&model)[15] : set_os_model_names)
        if (boot::strcmp(name, model) == 0) return true;
    return false;
}

void set_os_identity() {
    const dmi_header* system = find_smbios_record(SMBIOS_TYPE_SYSTEM_INFORMATION);
    if (system == nullptr) return;
    const char* product =
        smbios_record_string(system, reinterpret_cast<const uint8_t*>(system) + SMBIOS_SYSTEM_PRODUCT_NAME);
    if (product == nullptr || !listed_model(product)) return;

    uint64_t s = 0;
    if (bs_locate_protocol(&APPLE_SET_OS_PROTOCOL_GUID, 0, &s) != EFI_SUCCESS || s == 0) return;
    const uint64_t version = *at<uint64_t>(s);
    // The vendor method needs protocol version 2 and the version method only version 1, so a
    // version 1 protocol gets just the second call. One failing does not prevent the other.
    if (version >= 2 && protocol::call_native(*at<uint64_t>(s + APPLE_SET_OS_VENDOR), "Apple Inc.") != EFI_SUCCESS)
        stub_printk(STUB_ERR "ERROR: Failed to set OS vendor via apple_set_os\n");
    if (version >= 1 && protocol::call_native(*at<uint64_t>(s + APPLE_SET_OS_VERSION), "Mac OS X 10.9") != EFI_SUCCESS)
        stub_printk(STUB_ERR "ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace

bool apple_firmware() {
    const uint64_t vendor = firmware_native() ? at<const efi_system_table_64_t>(system_table)->FirmwareVendor
                                              : at<const efi_system_table_32_t>(system_table)->FirmwareVendor;
    if (vendor == 0) return false;
    // Unit by unit, so that a shorter vendor string is not read past its end.
    static constexpr char16 apple[] = {'A', 'p', 'p', 'l', 'e', 0};
    const auto* name = at<const char16>(vendor);
    // The terminating 0 is compared too, which makes the match exact: "Apple Inc." fails at the
    // sixth unit, a space against 0, and "App" fails at its own NUL against 'l'.
    for (char16 c : apple) {
        if (*name != c) return false;
        ++name;
    }
    return true;
}

void apply_apple_quirks(boot::boot_params* bp) {
    if (!apple_firmware()) return;
    retrieve_device_properties(bp);
    // set_os_identity reads 64-bit fields and calls only through call_native, so it must not run
    // on 32-bit firmware.
    if (firmware_native()) set_os_identity();
}

}  // namespace efi
