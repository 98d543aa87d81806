#pragma once
#include <stdint.h>

#include "boot/compiler.h"
#include "boot/layout_check.h"

namespace boot {

// Header of one record of the setup_data chain; len bytes of data follow
// it (see setup_data_payload).
struct BOOT_PACKED setup_data {
    uint64_t next;
    uint32_t type;
    uint32_t len;
};
static_assert(sizeof(setup_data) == 16);
BOOT_FIELD(setup_data, next, 0x00, 8);
BOOT_FIELD(setup_data, type, 0x08, 4);
BOOT_FIELD(setup_data, len, 0x0c, 4);

inline uint8_t* setup_data_payload(setup_data* record) {
    return reinterpret_cast<uint8_t*>(record) + sizeof(setup_data);
}

// setup_data record kinds.
inline constexpr uint32_t SETUP_E820_EXT = 1;
inline constexpr uint32_t SETUP_PCI = 3;
inline constexpr uint32_t SETUP_EFI = 4;
inline constexpr uint32_t SETUP_APPLE_PROPERTIES = 5;
inline constexpr uint32_t SETUP_CC_BLOB = 7;
inline constexpr uint32_t SETUP_TYPE_MAX = 9;
inline constexpr uint32_t SETUP_INDIRECT = 0x80000000;

// Type 3: a PCI option ROM image; len = pcilen + 0x30.
struct BOOT_PACKED pci_setup_rom {
    setup_data header;
    uint16_t vendor;
    uint16_t devid;
    uint8_t _pad[4];
    uint64_t pcilen;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    // romdata[pcilen] follows.
};
BOOT_FIELD(pci_setup_rom, vendor, 0x10, 2);
BOOT_FIELD(pci_setup_rom, devid, 0x12, 2);
BOOT_FIELD(pci_setup_rom, pcilen, 0x18, 8);
BOOT_FIELD(pci_setup_rom, segment, 0x20, 8);
BOOT_FIELD(pci_setup_rom, bus, 0x28, 8);
BOOT_FIELD(pci_setup_rom, device, 0x30, 8);
BOOT_FIELD(pci_setup_rom, function, 0x38, 8);
static_assert(sizeof(pci_setup_rom) == 0x40);
inline constexpr uint32_t PCI_SETUP_ROM_LEN_EXTRA = 0x30;

// Type 4: data part left by a previous kernel (after the 16-byte header).
struct BOOT_PACKED efi_setup_data {
    uint64_t fw_vendor;
    uint64_t unused;
    uint64_t tables;
    uint64_t smbios;
    uint64_t reserved[8];
};
static_assert(sizeof(efi_setup_data) == 96);
BOOT_FIELD(efi_setup_data, fw_vendor, 0x00, 8);
BOOT_FIELD(efi_setup_data, unused, 0x08, 8);
BOOT_FIELD(efi_setup_data, tables, 0x10, 8);
BOOT_FIELD(efi_setup_data, smbios, 0x18, 8);
BOOT_FIELD(efi_setup_data, reserved, 0x20, 64);

// Type 7: the confidential-computing blob's address.
struct BOOT_PACKED cc_setup_data {
    setup_data header;
    uint32_t cc_blob_address;
    uint8_t _pad[4];
};
static_assert(sizeof(cc_setup_data) == 24);
BOOT_FIELD(cc_setup_data, cc_blob_address, 0x10, 4);

// Indirect record: the data part of a SETUP_INDIRECT record, naming data
// that lies elsewhere.
struct BOOT_PACKED setup_indirect {
    uint32_t type;
    uint32_t reserved;
    uint64_t len;
    uint64_t addr;
};
static_assert(sizeof(setup_indirect) == 24);
BOOT_FIELD(setup_indirect, type, 0x00, 4);
BOOT_FIELD(setup_indirect, reserved, 0x04, 4);
BOOT_FIELD(setup_indirect, len, 0x08, 8);
BOOT_FIELD(setup_indirect, addr, 0x10, 8);

}  // namespace boot
