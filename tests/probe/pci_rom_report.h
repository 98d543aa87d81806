#pragma once
// The probe's report of the PCI option-ROM records of the setup_data chain.
#include <stdint.h>

#include "boot/boot_params.h"
#include "report_util.h"

namespace probe {

// One "PROBE pci_rom.N=vendor,devid,pcilen,segment,bus,device,function,sig,fnv"
// per type-3 record, N counting those records (sig: the ROM's first u16,
// 0xaa55 for a ROM image; fnv: FNV-1a 32 of the ROM's pcilen bytes; both 0
// when len does not match pcilen + 0x30), or
// "PROBE pci_rom.N=unmapped". Reads memory only.
void report_pci_roms(const boot::boot_params& bp, readable_fn readable, put_fn put);

}  // namespace probe
