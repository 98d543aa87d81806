/*
 * Plays two firmware protocols for tests: one hands out a block of property bytes, the other
 * records the version and vendor strings it is given. add_properties and add_set_os build an
 * instance, publish it on a new handle under its GUID and keep its address in `state`. Calls then
 * arrive through the native or 32-bit entry functions, which find the unit through the firmware
 * object and, where the call is supported, pass it on to get_properties or set_os. `state` also
 * holds the settings that make replies awkward and the record of calls.
 */
#include "apple_unit.h"

#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

apple_unit& unit_of(firmware& fw) { return fw.apple(); }

efi_status EFIAPI n_apple_get_properties(uint64_t self, void* buffer, uint32_t* size) {
    FAULT_POINT(AppleGetProperties);
    return unit_of(active()).get_properties(self, buffer, size);
}
// This call carries no instance pointer, so the unit comes from the active firmware and the
// service value tells version from vendor.
efi_status EFIAPI n_apple_set_os_version(const char* text) {
    FAULT_POINT(AppleSetOsVersion);
    return unit_of(active()).set_os(service::AppleSetOsVersion, text);
}
efi_status EFIAPI n_apple_set_os_vendor(const char* text) {
    FAULT_POINT(AppleSetOsVendor);
    return unit_of(active()).set_os(service::AppleSetOsVendor, text);
}

// w holds the 32-bit argument words: instance, buffer, size pointer. A zero buffer stays null so
// that a size query is recognised.
efi_status c32_apple_get_properties(firmware& fw, const uint32_t* w) {
    return unit_of(fw).get_properties(w[0], w[1] == 0 ? nullptr : p32(w[1]), static_cast<uint32_t*>(p32(w[2])));
}
efi_status c32_apple_set_os(firmware& fw, const uint32_t*) {
    fw.misused("apple_set_os called on 32-bit firmware");
    return EFI_UNSUPPORTED;
}

}  // namespace

FAKEFW_ENTRY(AppleGetProperties, n_apple_get_properties, c32_apple_get_properties);
FAKEFW_ENTRY(AppleSetOsVersion, n_apple_set_os_version, c32_apple_set_os);
FAKEFW_ENTRY(AppleSetOsVendor, n_apple_set_os_vendor, c32_apple_set_os);

uint64_t apple_unit::add_properties(uint64_t version, std::vector<uint8_t> data) {
    static constexpr efi_guid_t guid = {0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
    const bool native = fw_.calling_form() == form::native;
    state.data = std::move(data);
    state.properties =
        fw_.protocol_instance({no_member, no_member, no_member, service::AppleGetProperties}, 4, native ? 8 : 4);
    // The version field is 8 bytes wide in native form and 4 in 32-bit form, where the upper half
    // is dropped.
    if (native)
        std::memcpy(at<void>(state.properties), &version, 8);
    else
        *at<uint32_t>(state.properties) = static_cast<uint32_t>(version);
    fw_.add_protocol(fw_.new_handle(), guid, state.properties);
    return state.properties;
}

efi_status apple_unit::get_properties(uint64_t self, void* buffer, uint32_t* size) {
    if (self != state.properties) fw_.misused("properties call with another This");
    // Recorded before the size is overwritten with the reply.
    state.listing_sizes.push_back(*size);
    const uint32_t needed = static_cast<uint32_t>(state.data.size());
    efi_status r = EFI_SUCCESS;
    // With 20 bytes of data, a null buffer yields EFI_BUFFER_TOO_SMALL and size 20; a second call
    // with 20 gets the copy. over_report makes that success claim 28.
    if (state.always_too_small || buffer == nullptr || *size < needed) {
        r = EFI_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(buffer, state.data.data(), needed);
    }
    *size = needed + (r == EFI_SUCCESS && state.over_report ? 8 : 0);
    // Applied after the reply, so the size just reported is already out of date: 4 bytes of growth
    // make a retry with 20 fail and report 24. Clearing it makes this happen once.
    if (!state.growth.empty()) {
        state.data.insert(state.data.end(), state.growth.begin(), state.growth.end());
        state.growth.clear();
    }
    return r;
}

uint64_t apple_unit::add_set_os(uint64_t version) {
    static constexpr efi_guid_t guid = {0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};
    state.set_os = fw_.protocol_instance({service::AppleSetOsVersion, service::AppleSetOsVendor}, 2, 8);
    std::memcpy(at<void>(state.set_os), &version, 8);
    fw_.add_protocol(fw_.new_handle(), guid, state.set_os);
    return state.set_os;
}

efi_status apple_unit::set_os(service s, const char* text) {
    // Kept in call order, with the prefix showing which function was used.
    state.set_os_calls.push_back(std::string(s == service::AppleSetOsVendor ? "vendor=" : "version=") + text);
    return EFI_SUCCESS;
}

}  // namespace fakefw
