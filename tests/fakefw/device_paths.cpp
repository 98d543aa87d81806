// The fake firmware's device paths: LocateDevicePath over the paths set on
// handles, and the nodes tests build paths from.
#include <stdexcept>

#include "efistub/initrd.h"
#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

// Bounds the walk in path_nodes, so a path that lacks an end node is reported instead of being
// followed through memory without limit.
constexpr uint64_t max_path = 4096;

// Bytes of the nodes of a device path before its end node; throws on a
// path without one.
std::vector<uint8_t> path_nodes(uint64_t path) {
    std::vector<uint8_t> out;
    for (uint64_t at_node = path; at_node - path < max_path;) {
        efi_generic_dev_path h;
        std::memcpy(&h, at<void>(at_node), sizeof(h));
        // The mask drops the type's top bit, so 0x7f and 0xff both end the path.
        if ((h.type & 0x7f) == EFI_DEV_END_PATH && h.sub_type == EFI_DEV_END_ENTIRE) return out;
        // A length of 0 would leave at_node in place and loop forever.
        if (h.length < sizeof(h)) throw std::runtime_error("device path node shorter than its header");
        const auto* b = at<uint8_t>(at_node);
        out.insert(out.end(), b, b + h.length);
        at_node += h.length;
    }
    throw std::runtime_error("device path without an end node");
}

// Offsets at which nodes begin.
bool at_node_boundary(const std::vector<uint8_t>& nodes, uint64_t offset) {
    uint64_t at_node = 0;
    // Steps by the length at byte 2 of each node. With nodes of 20 and 10 bytes, offsets 20 and 30
    // are boundaries, while 24 is overshot to 30 and fails. The nodes come from path_nodes, which
    // rejects lengths below 4, so the walk advances.
    while (at_node < offset) {
        uint16_t length;
        std::memcpy(&length, nodes.data() + at_node + 2, 2);
        at_node += length;
    }
    return at_node == offset;
}

efi_status EFIAPI n_locate_device_path(const efi_guid_t* guid, void** path, void** device) {
    FAULT_POINT(LocateDevicePath);
    return active().locate_device_path(guid, reinterpret_cast<uint64_t*>(path), reinterpret_cast<uint64_t*>(device));
}
efi_status c32_locate_device_path(firmware& fw, const uint32_t* w) {
    if (w[1] == 0) return EFI_INVALID_PARAMETER;
    uint64_t path = load32(w[1]);
    uint64_t device = 0;
    efi_status r = fw.locate_device_path(static_cast<const efi_guid_t*>(p32(w[0])), &path, &device);
    // The caller's words change on success alone, and by four bytes each.
    if (r == EFI_SUCCESS) {
        store32(w[1], path);
        store32(w[2], device);
    }
    return r;
}

}  // namespace

FAKEFW_ENTRY(LocateDevicePath, n_locate_device_path, c32_locate_device_path);

std::vector<uint8_t> file_path_node(const std::u16string& path) {
    // Header of 4 bytes plus the text with its zero, two bytes a unit: "ab" gives 4 + 2 * 3 = 10.
    const uint16_t length = static_cast<uint16_t>(4 + 2 * (path.size() + 1));
    std::vector<uint8_t> node = {EFI_DEV_MEDIA, EFI_DEV_MEDIA_FILE, static_cast<uint8_t>(length),
                                 static_cast<uint8_t>(length >> 8)};
    for (char16_t u : path + u'\0') {
        node.push_back(static_cast<uint8_t>(u));
        node.push_back(static_cast<uint8_t>(u >> 8));
    }
    return node;
}

std::vector<uint8_t> vendor_hardware_node(uint8_t tag) {
    // The length 20 is the 4 header bytes plus the 16 bytes added below, which count up from tag
    // and wrap past 255.
    std::vector<uint8_t> node = {1, 4, 20, 0};  // hardware, vendor
    for (int i = 0; i < 16; ++i) node.push_back(static_cast<uint8_t>(tag + i));
    return node;
}

void firmware::set_device_path(uint64_t handle, std::vector<uint8_t> nodes) {
    if (nodes.empty()) throw std::logic_error("an empty device path matches everything");
    boot_.device_paths[handle] = std::move(nodes);
}

// Picks the handle whose path is the longest whole-node prefix and which carries guid. With
// handles of 20 and 30 bytes matching a 42-byte path, the second wins and *path moves on 30 bytes
// to the remaining 12.
efi_status firmware::locate_device_path(const efi_guid_t* guid, uint64_t* path, uint64_t* device) {
    if (guid == nullptr || path == nullptr || *path == 0 || device == nullptr) return EFI_INVALID_PARAMETER;
    const std::vector<uint8_t> nodes = path_nodes(*path);
    uint64_t best = 0;
    uint64_t best_length = 0;
    for (const auto& [handle, own] : boot_.device_paths) {
        // A tie keeps the handle found first.
        if (own.size() > nodes.size() || own.size() <= best_length) continue;
        if (std::memcmp(own.data(), nodes.data(), own.size()) != 0 || !at_node_boundary(nodes, own.size())) continue;
        uint64_t ignored;
        if (handle_protocol(handle, guid, &ignored) != EFI_SUCCESS) continue;
        best = handle;
        best_length = own.size();
    }
    if (best == 0) return EFI_NOT_FOUND;
    *device = best;
    *path += best_length;
    return EFI_SUCCESS;
}

void firmware::set_device_handle(uint64_t loaded_image, uint64_t device) {
    if (form_ == form::native)
        at<efi_loaded_image_64_t>(loaded_image)->DeviceHandle = device;
    else
        at<efi_loaded_image_32_t>(loaded_image)->DeviceHandle = static_cast<uint32_t>(device);
}

}  // namespace fakefw
