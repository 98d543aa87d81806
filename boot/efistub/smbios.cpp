/*
 * Finds SMBIOS records through the firmware's protocol and picks strings out of them. The record
 * from find_smbios_record goes to smbios_record_string, which accepts null for a failed lookup.
 * Both return pointers into the firmware's record, not copies.
 */
#include "efistub/smbios.h"

#include "decompressor/lib/string.h"
#include "efistub/firmware.h"
#include "efistub/protocol_call.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

const dmi_header* find_smbios_record(uint8_t type) {
    uint64_t smbios = 0;
    if (bs_locate_protocol(&SMBIOS_PROTOCOL_GUID, 0, &smbios) != EFI_SUCCESS || smbios == 0) return nullptr;
    const uint64_t fn = protocol::member(smbios, 0, SMBIOS_GET_NEXT);
    // GetNext reads and updates the handle through its pointer; this start value makes the search
    // begin at the first record.
    uint16_t handle = SMBIOS_HANDLE_PI_RESERVED;
    uint8_t filter = type;
    uint64_t record = 0;
    efi_status status;
    if (firmware_native())
        status = protocol::call_native(fn, smbios, &handle, &filter, &record, uint64_t{0});
    else
        status = protocol::call32(fn, lo(smbios), word(&handle), word(&filter), word(&record), 0);
    if (status != EFI_SUCCESS) return nullptr;
    return at<const dmi_header>(record);
}

const char* smbios_record_string(const dmi_header* record, const uint8_t* string_number) {
    if (record == nullptr || *string_number == 0) return nullptr;
    const char* s = reinterpret_cast<const char*>(record) + record->length;
    // Strings lie back to back, numbered from 1, so number 3 skips two.
    for (uint8_t n = 1; n < *string_number; ++n) {
        const uint64_t len = boot::strlen(s);
        if (len == 0) return nullptr;  // the set ended first
        s += len + 1;
    }
    return s;
}

}  // namespace efi
