#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "units.h"

namespace fakefw {

// PCI devices with EFI_PCI_IO_PROTOCOL: configuration words 0, 2 (IDs),
// 4 (command) and 0x0a (class), the location, and a ROM image.
class pci_io_unit : public unit {
public:
    using unit::unit;
    struct device {
        uint64_t handle;
        uint64_t bus;
        uint16_t class_code;
        uint16_t command;
        uint16_t vendor = 0;
        uint16_t devid = 0;
        uint64_t segment = 0;
        uint64_t device = 0;
        uint64_t function = 0;
    };
    struct record {
        std::map<uint64_t, device> devices;  // by instance
    } state;

    // A device on a new handle; returns the handle.
    uint64_t add_device(uint64_t bus, uint16_t class_code, uint16_t command);
    [[nodiscard]] uint16_t command(uint64_t handle) const;
    // A device whose protocol carries a ROM image (RomImage null when
    // null_image; RomSize the image's size unless rom_size says otherwise),
    // with these IDs and location.
    struct rom_device {
        uint16_t vendor = 0;
        uint16_t devid = 0;
        uint64_t segment = 0;
        uint64_t bus = 0;
        uint64_t device = 0;
        uint64_t function = 0;
        std::vector<uint8_t> rom;
        std::optional<uint64_t> rom_size;
        bool null_image = false;
    };
    // Returns the handle.
    uint64_t add_rom_device(const rom_device& d);

    efi::efi_status location(uint64_t self, uint64_t* segment, uint64_t* bus, uint64_t* device, uint64_t* function);
    efi::efi_status config(service s, uint64_t self, uint32_t width, uint32_t offset, uint64_t count, void* buffer);

private:
    device* find(uint64_t self);
    uint64_t instance(unsigned slots);
};

}  // namespace fakefw
