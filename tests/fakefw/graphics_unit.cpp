/*
 * Fakes the two EFI display protocols, graphics output (GOP) and the older UGA, for native and
 * 32-bit callers. add_gop builds the structures a caller reads directly from memory: the protocol,
 * its mode record and the information on the current mode. select_mode keeps the last two in step,
 * both at setup and after a successful set_mode, and gop_current reads the mode number back from
 * that same record. query_mode instead describes any listed mode in a new pool buffer. UGA has no
 * such record, just a fixed answer for each instance.
 */
#include "graphics_unit.h"

#include <stdexcept>

#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

graphics_unit& unit_of(firmware& fw) { return fw.graphics(); }

efi_status EFIAPI n_query_mode(uint64_t self, uint32_t number, uint64_t* size, uint64_t* info) {
    FAULT_POINT(QueryMode);
    return unit_of(active()).query_mode(self, number, size, info);
}
efi_status EFIAPI n_set_mode(uint64_t self, uint32_t number) {
    FAULT_POINT(SetMode);
    return unit_of(active()).set_mode(self, number);
}
efi_status EFIAPI n_uga_get_mode(uint64_t self, uint32_t* width, uint32_t* height, uint32_t* depth, uint32_t* refresh) {
    FAULT_POINT(UgaGetMode);
    return unit_of(active()).uga_get_mode(self, width, height, depth, refresh);
}

efi_status c32_query_mode(firmware& fw, const uint32_t* w) {
    // query_mode writes 64-bit results, so they land in temporaries and are narrowed to the
    // caller's words on success.
    uint64_t size = 0;
    uint64_t info = 0;
    efi_status r = unit_of(fw).query_mode(w[0], w[1], &size, &info);
    if (r == EFI_SUCCESS) {
        store32(w[2], size);
        store32(w[3], info);
    }
    return r;
}
efi_status c32_set_mode(firmware& fw, const uint32_t* w) { return unit_of(fw).set_mode(w[0], w[1]); }
efi_status c32_uga_get_mode(firmware& fw, const uint32_t* w) {
    // These four results are 32 bits wide in both forms, so the caller's pointers can be passed on
    // directly.
    return unit_of(fw).uga_get_mode(w[0], static_cast<uint32_t*>(p32(w[1])), static_cast<uint32_t*>(p32(w[2])),
                                    static_cast<uint32_t*>(p32(w[3])), static_cast<uint32_t*>(p32(w[4])));
}

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: version, resolutions, format, four
// masks, pixels per line (36 bytes).
void store_mode_info(uint64_t address, const graphics_unit::gop_mode& m) {
    const uint32_t words[9] = {0,          m.width,    m.height,   m.pixel_format,   m.masks[0],
                               m.masks[1], m.masks[2], m.masks[3], m.pixels_per_line};
    std::memcpy(at<void>(address), words, sizeof(words));
}

}  // namespace

FAKEFW_ENTRY(QueryMode, n_query_mode, c32_query_mode);
FAKEFW_ENTRY(SetMode, n_set_mode, c32_set_mode);
FAKEFW_ENTRY(UgaGetMode, n_uga_get_mode, c32_uga_get_mode);

// The number is not checked here; callers must have compared it with the number of modes. The
// information is overwritten in place, so the pointer held in the mode record stays right.
void graphics_unit::select_mode(uint64_t instance, uint32_t number) {
    gop& g = state.gops.at(instance);
    store_mode_info(g.info, g.modes[number]);
    // The current mode number is the second 32-bit field of the record, after the number of modes.
    std::memcpy(at<uint8_t>(g.mode_record) + 4, &number, 4);
}

uint64_t graphics_unit::add_gop(uint64_t handle, std::vector<gop_mode> modes, uint32_t current,
                                uint64_t frame_buffer_base, uint64_t frame_buffer_size) {
    static constexpr efi_guid_t gop_guid = {
        0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
    // Also turns away an empty list, since 0 is then already out of range.
    if (current >= modes.size()) throw std::logic_error("current GOP mode out of range");
    const bool native = fw_.calling_form() == form::native;
    // Two functions, a third that is not served, and the pointer to the mode record as the fourth
    // slot.
    const uint64_t instance = fw_.protocol_instance({service::QueryMode, service::SetMode}, 4);
    const uint64_t record = fw_.alloc_internal(40);
    const uint64_t info = fw_.alloc_internal(36);
    auto* r = at<uint8_t>(record);
    // Taken before the list is moved into state below.
    const uint32_t max_mode = static_cast<uint32_t>(modes.size());
    std::memcpy(r, &max_mode, 4);
    if (native) {
        // From offset 8 the native record holds four 8-byte fields, which fill its 40 bytes. The
        // record pointer goes into the fourth slot, at 3 * 8 = 24.
        const uint64_t fields[4] = {info, 36, frame_buffer_base, frame_buffer_size};
        std::memcpy(r + 8, fields, sizeof(fields));
        *at<uint64_t>(instance + 24) = record;
    } else {
        // Here the pointer and the sizes shrink to 4 bytes while the frame buffer base keeps 8, so
        // the fields lie at 8, 12, 16 and 24. The fourth slot is at 3 * 4 = 12.
        const uint32_t info32 = static_cast<uint32_t>(info), size32 = 36;
        const uint32_t fb_size32 = static_cast<uint32_t>(frame_buffer_size);
        std::memcpy(r + 8, &info32, 4);
        std::memcpy(r + 12, &size32, 4);
        std::memcpy(r + 16, &frame_buffer_base, 8);
        std::memcpy(r + 24, &fb_size32, 4);
        *at<uint32_t>(instance + 12) = static_cast<uint32_t>(record);
    }
    // Has to come before select_mode, which looks the instance up and would throw without this
    // entry.
    state.gops[instance] = {std::move(modes), record, info};
    select_mode(instance, current);
    fw_.add_protocol(handle, gop_guid, instance);
    return instance;
}

uint32_t graphics_unit::gop_current(uint64_t instance) const {
    uint32_t mode;
    std::memcpy(&mode, at<uint8_t>(state.gops.at(instance).mode_record) + 4, 4);
    return mode;
}

efi_status graphics_unit::query_mode(uint64_t self, uint32_t number, uint64_t* size, uint64_t* info) {
    auto it = state.gops.find(self);
    if (it == state.gops.end()) {
        fw_.misused("QueryMode with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    // With three modes, 0 to 2 are accepted. set_mode answers a number beyond the list with
    // EFI_UNSUPPORTED instead.
    if (number >= it->second.modes.size()) return EFI_INVALID_PARAMETER;
    if (it->second.modes[number].query_fails) return EFI_DEVICE_ERROR;
    // Success with a null information pointer, to show whether a caller looks at the pointer as
    // well as at the status.
    if (it->second.modes[number].query_gives_no_info) {
        *size = 36;
        *info = 0;
        return EFI_SUCCESS;
    }
    uint64_t buffer = 0;
    // Each successful query allocates anew, and as usual in EFI the buffer is the caller's to
    // free.
    if (fw_.allocate_pool(EfiBootServicesData, 36, &buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    store_mode_info(buffer, it->second.modes[number]);
    *size = 36;
    *info = buffer;
    return EFI_SUCCESS;
}

efi_status graphics_unit::set_mode(uint64_t self, uint32_t number) {
    auto it = state.gops.find(self);
    if (it == state.gops.end()) {
        fw_.misused("SetMode with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    // Recorded first, so refused and failing attempts show up in the list too.
    state.set_mode_calls.push_back(number);
    if (state.set_mode_fails) return EFI_DEVICE_ERROR;
    if (number >= it->second.modes.size()) return EFI_UNSUPPORTED;
    // Reached with a number known to be in range; a failed call leaves the current mode as it was.
    select_mode(self, number);
    return EFI_SUCCESS;
}

uint64_t graphics_unit::add_uga(uint64_t handle, uint32_t width, uint32_t height, efi_status status) {
    static constexpr efi_guid_t uga_guid = {
        0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
    const uint64_t instance = fw_.protocol_instance({service::UgaGetMode}, 3);
    // The status is kept with the size, so an instance can be set up to fail each time it is
    // asked.
    state.ugas[instance] = {width, height, status};
    fw_.add_protocol(handle, uga_guid, instance);
    return instance;
}

efi_status graphics_unit::uga_get_mode(uint64_t self, uint32_t* width, uint32_t* height, uint32_t* depth,
                                       uint32_t* refresh) {
    auto it = state.ugas.find(self);
    if (it == state.ugas.end()) {
        fw_.misused("UGA GetMode with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    // A failing instance writes none of the four results.
    if (it->second.status != EFI_SUCCESS) return it->second.status;
    *width = it->second.width;
    *height = it->second.height;
    *depth = 32;
    *refresh = 60;
    return EFI_SUCCESS;
}

}  // namespace fakefw
