#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "efi/types.h"

// PCI option ROMs that the firmware keeps in memory, copied into setup_data
// records of type 3 for the kernel proper (boot sequence step 15).

namespace efi {

// Largest ROM image that is copied.
inline constexpr uint64_t PCI_ROM_SIZE_MAX = 0x1000000;

// Appends one pci_setup_rom record per PCI I/O handle with a ROM image, in
// handle order, after the records already chained. Never stops the boot.
void setup_pci_option_roms(boot::boot_params* bp);

}  // namespace efi
