/*
 * Serves in-memory files through the EFI simple file system and file protocols, to native and
 * 32-bit callers alike. Both kinds of entry lead to the same unit methods, which work with 64-bit
 * values. The calls form a chain: add creates a volume instance, open_volume turns it into a root,
 * open turns a root and a name into a file, and read and get_info work on that. state.open holds
 * the roots and files between these calls, keyed by instance address, until close removes them.
 * The switches in state change what read and get_info answer without changing the stored files.
 */
#include "file_system_unit.h"

#include <algorithm>

#include "efi/guids.h"
#include "efistub/initrd.h"
#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

// Where the file name begins in EFI_FILE_INFO, after the sizes, times and attributes.
constexpr uint64_t file_info_header = 80;

file_system_unit& unit_of(firmware& fw) { return fw.file_system(); }

efi_status EFIAPI n_open_volume(uint64_t self, uint64_t* root) {
    FAULT_POINT(OpenVolume);
    return unit_of(active()).open_volume(self, root);
}
efi_status EFIAPI n_file_open(uint64_t self, uint64_t* file, const char16* name, uint64_t mode, uint64_t attributes) {
    FAULT_POINT(FileOpen);
    return unit_of(active()).open(self, file, name, mode, attributes);
}
efi_status EFIAPI n_file_close(uint64_t self) {
    FAULT_POINT(FileClose);
    return unit_of(active()).close(self);
}
efi_status EFIAPI n_file_read(uint64_t self, uint64_t* size, uint64_t buffer) {
    FAULT_POINT(FileRead);
    return unit_of(active()).read(self, size, buffer);
}
efi_status EFIAPI n_file_get_info(uint64_t self, const efi_guid_t* type, uint64_t* size, uint64_t buffer) {
    FAULT_POINT(FileGetInfo);
    return unit_of(active()).get_info(self, type, size, buffer);
}

// UINTN and pointer out-values: loaded from and stored to 32-bit words.
efi_status c32_open_volume(firmware& fw, const uint32_t* w) {
    // A 64-bit temporary is needed, since open_volume writes eight bytes and the caller's variable
    // has four.
    uint64_t root = 0;
    const efi_status r = unit_of(fw).open_volume(w[0], &root);
    if (r == EFI_SUCCESS) store32(w[1], root);
    return r;
}
efi_status c32_file_open(firmware& fw, const uint32_t* w) {
    uint64_t file = 0;
    const efi_status r =
        unit_of(fw).open(w[0], &file, static_cast<const char16*>(p32(w[2])), pair(w[3], w[4]), pair(w[5], w[6]));
    if (r == EFI_SUCCESS) store32(w[1], file);
    return r;
}
efi_status c32_file_close(firmware& fw, const uint32_t* w) { return unit_of(fw).close(w[0]); }
efi_status c32_file_read(firmware& fw, const uint32_t* w) {
    uint64_t size = load32(w[1]);
    const efi_status r = unit_of(fw).read(w[0], &size, w[2]);
    // Written back on failure as well; when the call is refused as misuse, size still holds the
    // value loaded above.
    store32(w[1], size);
    return r;
}
efi_status c32_file_get_info(firmware& fw, const uint32_t* w) {
    uint64_t size = load32(w[2]);
    const efi_status r = unit_of(fw).get_info(w[0], static_cast<const efi_guid_t*>(p32(w[1])), &size, w[3]);
    // Must not depend on success: with EFI_BUFFER_TOO_SMALL this word carries the size to
    // allocate.
    store32(w[2], size);
    return r;
}

}  // namespace

// Each service is tied to both of its entries, so a new one needs a native function and a 32-bit
// one.
FAKEFW_ENTRY(OpenVolume, n_open_volume, c32_open_volume);
FAKEFW_ENTRY(FileOpen, n_file_open, c32_file_open);
FAKEFW_ENTRY(FileClose, n_file_close, c32_file_close);
FAKEFW_ENTRY(FileRead, n_file_read, c32_file_read);
FAKEFW_ENTRY(FileGetInfo, n_file_get_info, c32_file_get_info);

uint64_t file_system_unit::add(uint64_t handle, files contents) {
    // One member, placed after the eight bytes of the Revision.
    const uint64_t instance = fw_.protocol_instance({service::OpenVolume}, 1, 8);
    *at<uint64_t>(instance) = 0x00010000;  // Revision
    state.file_systems[instance] = std::move(contents);
    fw_.add_protocol(handle, SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, instance);
    return instance;
}

// Roots and files have the same member table and differ just in their entry in state.open, which
// the caller must add; without it, later calls on the instance count as misuse.
uint64_t file_system_unit::file_instance() {
    const uint64_t file = fw_.protocol_instance({service::FileOpen, service::FileClose, no_member, service::FileRead,
                                                 no_member, no_member, no_member, service::FileGetInfo},
                                                10, 8);
    *at<uint64_t>(file) = 0x00010000;
    return file;
}

efi_status file_system_unit::open_volume(uint64_t self, uint64_t* root) {
    if (!state.file_systems.count(self)) {
        fw_.misused("OpenVolume with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    const uint64_t r = file_instance();
    // Remembers the volume, so that open can find its files from the root alone.
    state.open[r] = {self, true, u"", 0};
    *root = r;
    return EFI_SUCCESS;
}

efi_status file_system_unit::open(uint64_t self, uint64_t* file, const char16* name, uint64_t mode,
                                  uint64_t attributes) {
    auto it = state.open.find(self);
    if (it == state.open.end() || !it->second.root) {
        fw_.misused("Open on something that is not an open volume");
        return EFI_INVALID_PARAMETER;
    }
    // Reported as misuse, after which the open goes on as an ordinary one for reading if misused
    // returns.
    if (mode != EFI_FILE_MODE_READ || attributes != 0) fw_.misused("Open for more than reading");
    const std::u16string n = wide_string(name, 4096);
    state.opened_names.push_back(n);
    const auto& contents = state.file_systems[it->second.file_system];
    // Names match exactly, including case and backslashes. The refused name is already in
    // opened_names.
    if (!contents.count(n)) return EFI_NOT_FOUND;
    const uint64_t f = file_instance();
    // Reading starts at 0 for each open, so two opens of one file have separate positions.
    state.open[f] = {it->second.file_system, false, n, 0};
    *file = f;
    return EFI_SUCCESS;
}

efi_status file_system_unit::close(uint64_t self) {
    if (state.open.erase(self) == 0) fw_.misused("Close of a file that is not open");
    return EFI_SUCCESS;
}

efi_status file_system_unit::read(uint64_t self, uint64_t* size, uint64_t buffer) {
    auto it = state.open.find(self);
    if (it == state.open.end() || it->second.root) {
        fw_.misused("Read of something that is not an open file");
        return EFI_INVALID_PARAMETER;
    }
    // Keeps the size asked for, before any limit shortens it.
    state.read_requests.push_back(*size);
    const auto& data = state.file_systems[it->second.file_system][it->second.name];
    // With 10 bytes left, a request for 64 and a read_limit of 4, n goes from 64 to 10 to 4.
    // read_nothing then overrides both.
    uint64_t n = std::min<uint64_t>(*size, data.size() - it->second.position);
    if (state.read_limit != 0) n = std::min(n, state.read_limit);
    if (state.read_nothing) n = 0;
    std::memcpy(at<void>(buffer), data.data() + it->second.position, n);
    // Follows the copied bytes, not the count reported to the caller, which over_report raises by
    // one.
    it->second.position += n;
    *size = state.over_report ? n + 1 : n;
    return EFI_SUCCESS;
}

efi_status file_system_unit::get_info(uint64_t self, const efi_guid_t* type, uint64_t* size, uint64_t buffer) {
    auto it = state.open.find(self);
    if (it == state.open.end()) {
        fw_.misused("GetInfo of something that is not open");
        return EFI_INVALID_PARAMETER;
    }
    if (!same_guid(*type, FILE_INFO_ID)) return EFI_UNSUPPORTED;
    const std::u16string& name = it->second.name;
    const uint64_t needed = file_info_header + 2 * (name.size() + 1);
    // Nothing but the needed size is written to a caller whose buffer is too small.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    // The root has no file data; looking up its empty name would insert an entry into the volume.
    uint64_t file_size = it->second.root ? 0 : state.file_systems[it->second.file_system][name].size();
    if (state.reported_sizes.count(name)) file_size = state.reported_sizes[name];
    auto* out = at<uint8_t>(buffer);
    // Leaves zero in the times and attributes and behind the name, whose terminator is not copied
    // below.
    std::memset(out, 0, needed);
    std::memcpy(out, &needed, 8);
    std::memcpy(out + 8, &file_size, 8);
    std::memcpy(out + 16, &file_size, 8);
    std::memcpy(out + file_info_header, name.data(), 2 * name.size());
    *size = needed;
    return EFI_SUCCESS;
}

}  // namespace fakefw
