/*
 * Turns texts into device paths for the code under test and keeps a record of the texts asked for.
 * add publishes the instance on a new handle; a call then goes through the native or 32-bit entry
 * to convert, which picks the nodes, ends them and returns pool memory.
 */
#include "device_path_text_unit.h"

#include "efi/guids.h"
#include "efistub/initrd.h"
#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

uint64_t EFIAPI n_convert_text_to_device_path(const char16* text) {
    // A fault's status is the pointer returned, as in the 32-bit form.
    efi_status fault_status;
    if (active().faulted(service::ConvertTextToDevicePath, &fault_status)) return fault_status;
    return active().device_path_text().convert(text);
}
efi_status c32_convert_text_to_device_path(firmware& fw, const uint32_t* w) {
    return fw.device_path_text().convert(static_cast<const char16*>(p32(w[0])));
}

std::vector<uint8_t> with_end(std::vector<uint8_t> nodes) {
    // Appends the four-byte end node, its length 4 stored low byte first; the by-value parameter
    // leaves the mapped nodes unchanged.
    nodes.insert(nodes.end(), {EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, 4, 0});
    return nodes;
}

}  // namespace

FAKEFW_ENTRY(ConvertTextToDevicePath, n_convert_text_to_device_path, c32_convert_text_to_device_path);

uint64_t device_path_text_unit::add() {
    state.instance = fw_.protocol_instance({no_member, service::ConvertTextToDevicePath}, 2);
    fw_.add_protocol(fw_.new_handle(), DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, state.instance);
    return state.instance;
}

uint64_t device_path_text_unit::convert(const char16* text) {
    const std::u16string t = wide_string(text, 4096);
    state.converted.push_back(t);
    auto it = state.text_paths.find(t);
    const std::vector<uint8_t> path = with_end(it != state.text_paths.end() ? it->second : file_path_node(t));
    // Pool memory that the caller gives back with FreePool.
    uint64_t out = 0;
    // The text is already recorded here, so a failed allocation still shows in converted; the
    // caller gets a null pointer.
    if (fw_.allocate_pool(EfiBootServicesData, path.size(), &out) != EFI_SUCCESS) return 0;
    std::memcpy(at<void>(out), path.data(), path.size());
    return out;
}

}  // namespace fakefw
