/*
 * Emulates PCI devices behind the PCI I/O protocol. Both add methods create an instance and file
 * the device under its address; config and location use the This they are given to find it again,
 * while tests hold the handle. Register writes change the stored device, which is how command()
 * can show what a caller wrote. ROM devices also get a size and image pointer placed directly in
 * the instance, at offsets that depend on the calling form.
 */
#include "pci_io_unit.h"

#include <stdexcept>

#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

pci_io_unit& unit_of(firmware& fw) { return fw.pci_io(); }

efi_status EFIAPI n_pci_get_location(uint64_t self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                     uint64_t* function) {
    FAULT_POINT(PciGetLocation);
    return unit_of(active()).location(self, segment, bus, device, function);
}
efi_status EFIAPI n_pci_read(uint64_t self, uint32_t width, uint32_t offset, uint64_t count, void* buffer) {
    FAULT_POINT(PciRead);
    return unit_of(active()).config(service::PciRead, self, width, offset, count, buffer);
}
efi_status EFIAPI n_pci_write(uint64_t self, uint32_t width, uint32_t offset, uint64_t count, void* buffer) {
    FAULT_POINT(PciWrite);
    return unit_of(active()).config(service::PciWrite, self, width, offset, count, buffer);
}

efi_status c32_pci_get_location(firmware& fw, const uint32_t* w) {
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    efi_status r = unit_of(fw).location(w[0], &segment, &bus, &device, &function);
    // The four results are stored only on success, so an unknown This leaves the caller's words
    // unchanged.
    if (r == EFI_SUCCESS) {
        store32(w[1], segment);
        store32(w[2], bus);
        store32(w[3], device);
        store32(w[4], function);
    }
    return r;
}
efi_status c32_pci_read(firmware& fw, const uint32_t* w) {
    return unit_of(fw).config(service::PciRead, w[0], w[1], w[2], w[3], p32(w[4]));
}
efi_status c32_pci_write(firmware& fw, const uint32_t* w) {
    return unit_of(fw).config(service::PciWrite, w[0], w[1], w[2], w[3], p32(w[4]));
}

constexpr efi_guid_t pci_io_guid = {0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

}  // namespace

FAKEFW_ENTRY(PciGetLocation, n_pci_get_location, c32_pci_get_location);
FAKEFW_ENTRY(PciRead, n_pci_read, c32_pci_read);
FAKEFW_ENTRY(PciWrite, n_pci_write, c32_pci_write);

// An instance of `slots` members (22 leave room for RomSize and RomImage
// after the 18 members in both layouts).
uint64_t pci_io_unit::instance(unsigned slots) {
    // The indexes are positions in the protocol's member table, and callers reach a service by
    // position, so they must not shift. Members left as no_member have no service here.
    std::vector<service> members(20, no_member);
    members[6] = service::PciRead;
    members[7] = service::PciWrite;
    members[14] = service::PciGetLocation;
    return fw_.protocol_instance(members, slots);
}

uint64_t pci_io_unit::add_device(uint64_t bus, uint16_t class_code, uint16_t command) {
    const uint64_t wide = instance(20);
    const uint64_t handle = fw_.new_handle();
    fw_.add_protocol(handle, pci_io_guid, wide);
    // The IDs, segment, device and function are not given and stay 0.
    state.devices[wide] = {handle, bus, class_code, command};
    return handle;
}

uint16_t pci_io_unit::command(uint64_t handle) const {
    // The map is keyed by instance, so finding a handle takes a walk over the devices. The value
    // is the current one, including what PciWrite stored.
    for (const auto& [i, d] : state.devices)
        if (d.handle == handle) return d.command;
    throw std::logic_error("no such PCI device");
}

pci_io_unit::device* pci_io_unit::find(uint64_t self) {
    auto it = state.devices.find(self);
    if (it != state.devices.end()) return &it->second;
    // An unknown This is reported here, once for both callers, which then turn the null result
    // into EFI_INVALID_PARAMETER.
    fw_.misused("PCI I/O call with an unknown This");
    return nullptr;
}

efi_status pci_io_unit::config(service s, uint64_t self, uint32_t width, uint32_t offset, uint64_t count,
                               void* buffer) {
    device* d = find(self);
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    constexpr uint32_t width16 = 1;
    // The ID words are matched for reads only. A write to offset 0 or 2 falls through to the next
    // check and gets EFI_UNSUPPORTED.
    if (s == service::PciRead && width == width16 && count == 1 && (offset == 0 || offset == 2)) {
        std::memcpy(buffer, offset == 0 ? &d->vendor : &d->devid, 2);
        return EFI_SUCCESS;
    }
    if (width != width16 || count != 1 || (offset != 0x04 && offset != 0x0a)) return EFI_UNSUPPORTED;
    // A reference, so that a write reaches the stored device: writing 0x0006 at offset 0x04 makes
    // command() return 6.
    uint16_t& reg = offset == 0x04 ? d->command : d->class_code;
    if (s == service::PciRead)
        std::memcpy(buffer, &reg, 2);
    else if (offset == 0x04)
        std::memcpy(&reg, buffer, 2);
    else
        return EFI_UNSUPPORTED;  // the class register is read-only
    return EFI_SUCCESS;
}

efi_status pci_io_unit::location(uint64_t self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                 uint64_t* function) {
    // The type needs its qualified name because the parameter called device hides it.
    const pci_io_unit::device* d = find(self);
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    *bus = d->bus;
    *segment = d->segment;
    *device = d->device;
    *function = d->function;
    return EFI_SUCCESS;
}

uint64_t pci_io_unit::add_rom_device(const rom_device& d) {
    const uint64_t wide = instance(22);
    const uint64_t handle = fw_.new_handle();
    fw_.add_protocol(handle, pci_io_guid, wide);
    state.devices[wide] = {handle, d.bus, 0x0200, 0, d.vendor, d.devid, d.segment, d.device, d.function};
    // An empty ROM gives a null image as well, since there is nothing to allocate. The size is
    // worked out separately: a 512-byte ROM with null_image reports 512 bytes and a null pointer.
    const uint64_t image = d.null_image || d.rom.empty() ? 0 : fw_.alloc_internal(d.rom.size());
    if (image != 0) std::memcpy(at<void>(image), d.rom.data(), d.rom.size());
    const uint64_t size = d.rom_size.value_or(d.rom.size());
    // Both fields follow the 18 member pointers: 18 * 8 = 0x90 in native form and 18 * 4 = 0x48 in
    // 32-bit form. RomSize is 8 bytes in both, which puts RomImage at 0x98 or 0x50.
    if (fw_.calling_form() == form::native) {
        std::memcpy(at<void>(wide + 0x90), &size, 8);
        std::memcpy(at<void>(wide + 0x98), &image, 8);
    } else {
        // The pointer is 4 bytes wide in this layout, so the address is narrowed before it is
        // copied.
        const uint32_t image32 = static_cast<uint32_t>(image);
        std::memcpy(at<void>(wide + 0x48), &size, 8);
        std::memcpy(at<void>(wide + 0x50), &image32, 4);
    }
    return handle;
}

}  // namespace fakefw
