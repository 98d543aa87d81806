/*
 * Answers LoadFile calls for an initial RAM disk held in memory. add_initrd_provider has to run
 * first, because it stores the bytes and creates the instance that load_file compares with its
 * This. The native and 32-bit entries both end in load_file, which records the call and then
 * answers it.
 */
#include "load_file2_unit.h"

#include "efi/guids.h"
#include "efistub/initrd.h"
#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

efi_status EFIAPI n_load_file(uint64_t self, uint64_t path, uint8_t policy, uint64_t* size, uint64_t buffer) {
    FAULT_POINT(LoadFile);
    return active().load_file2().load_file(self, path, policy != 0, size, buffer);
}
efi_status c32_load_file(firmware& fw, const uint32_t* w) {
    // The size is widened for load_file and stored back whatever the status, so a 32-bit caller
    // learns the needed size from a probe too.
    uint64_t size = load32(w[3]);
    const efi_status r = fw.load_file2().load_file(w[0], w[1], w[2] != 0, &size, w[4]);
    store32(w[3], size);
    return r;
}

}  // namespace

FAKEFW_ENTRY(LoadFile, n_load_file, c32_load_file);

uint64_t load_file2_unit::add_initrd_provider(std::vector<uint8_t> data, efi_status probe_status) {
    state.initrd = std::move(data);
    state.probe_status = probe_status;
    state.instance = fw_.protocol_instance({service::LoadFile}, 1);
    const uint64_t handle = fw_.new_handle();
    fw_.add_protocol(handle, LOAD_FILE2_PROTOCOL_GUID, state.instance);
    std::vector<uint8_t> nodes(sizeof(efi_vendor_dev_path));
    std::memcpy(nodes.data(), &initrd_media_device_path.vendor, nodes.size());
    fw_.set_device_path(handle, nodes);
    return handle;
}

efi_status load_file2_unit::load_file(uint64_t self, uint64_t path, bool policy, uint64_t* size, uint64_t buffer) {
    if (self != state.instance) fw_.misused("LoadFile with another This");
    // Recorded before the branches below overwrite *size, so the entry keeps the size the caller
    // passed in.
    state.calls.push_back({path, policy, *size, buffer});
    if (buffer == 0) {
        *size = state.initrd.size();
        return state.probe_status;
    }
    if (*size < state.initrd.size()) {
        *size = state.initrd.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    // The whole image is copied and misreport alters only the reported size: 100 bytes with
    // misreport -4 copies 100 and reports 96.
    std::memcpy(at<void>(buffer), state.initrd.data(), state.initrd.size());
    *size = state.initrd.size() + static_cast<uint64_t>(state.misreport);
    return EFI_SUCCESS;
}

}  // namespace fakefw
