/*
 * Serves SMBIOS records to the code under test from copies held in the fake firmware's memory.
 * add() copies the records, builds the protocol instance and publishes it on a new handle. Both
 * calling forms then end in get_next(), which keeps no cursor: the handle value that the caller
 * passes back is the whole position.
 */
#include "smbios_unit.h"

#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

efi_status EFIAPI n_smbios_get_next(uint64_t self, uint16_t* handle, uint8_t* type, uint64_t* record, uint64_t*) {
    FAULT_POINT(SmbiosGetNext);
    return active().smbios().get_next(self, handle, type, record);
}
efi_status c32_smbios_get_next(firmware& fw, const uint32_t* w) {
    uint64_t record = 0;
    // The address lands in a 64-bit local first, because the 32-bit caller's slot has room for
    // four bytes only.
    efi_status r =
        fw.smbios().get_next(w[0], static_cast<uint16_t*>(p32(w[1])), static_cast<const uint8_t*>(p32(w[2])), &record);
    if (r == EFI_SUCCESS) store32(w[3], record);
    return r;
}

}  // namespace

FAKEFW_ENTRY(SmbiosGetNext, n_smbios_get_next, c32_smbios_get_next);

void smbios_unit::add(const std::vector<std::vector<uint8_t>>& records) {
    static constexpr efi_guid_t guid = {0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
    state.instance = fw_.protocol_instance({no_member, no_member, no_member, service::SmbiosGetNext}, 4);
    for (const std::vector<uint8_t>& r : records) {
        const uint64_t a = fw_.alloc_internal(r.size());
        std::memcpy(at<void>(a), r.data(), r.size());
        state.records.push_back(a);
    }
    fw_.add_protocol(fw_.new_handle(), guid, state.instance);
}

// GetNext: the record after *handle (0xfffe: from the first) whose type
// matches the filter; handles are the records' own.
efi_status smbios_unit::get_next(uint64_t self, uint16_t* handle, const uint8_t* type, uint64_t* record) {
    if (self != state.instance) fw_.misused("SMBIOS call with another This");
    bool started = *handle == 0xfffe;
    for (uint64_t r : state.records) {
        const uint8_t* h = at<const uint8_t>(r);
        uint16_t own;
        // The handle follows the type and length bytes of the record header; memcpy copes with any
        // alignment.
        std::memcpy(&own, h + 2, 2);
        if (!started) {
            // The matching record itself is skipped too: with handles 1, 2, 3 and *handle 2, the
            // search begins at 3. A handle no record has ends in EFI_NOT_FOUND.
            started = own == *handle;
            continue;
        }
        if (type != nullptr && h[0] != *type) continue;
        *handle = own;
        *record = r;
        return EFI_SUCCESS;
    }
    *handle = 0xfffe;
    return EFI_NOT_FOUND;
}

}  // namespace fakefw
