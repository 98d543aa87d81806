#pragma once
// The probe's report of the UEFI memory facts it was handed: the memory map
// that efi_info describes, the exit-time memory-map table among the system
// table's configuration tables, and e820 entries in setup_data records.
#include <stdint.h>

#include "boot/boot_params.h"
#include "report_util.h"

namespace probe {

// Prints, as "PROBE key=value" lines:
//   efi_memdescs=N and efi_memdesc.I=type,phys_addr,num_pages,attribute
//   efi_mmap_table=addr,map_size,descriptor_size,descriptor_version,buffer_size
//     (or none / unreadable)
//   e820_ext.I=addr,size,type for every entry of type-1 setup_data records,
//     numbered on from e820_entries, then e820_ext_entries=N
// Reads memory only (no firmware call).
void report_efi_memory(const boot::boot_params& bp, readable_fn readable, put_fn put);

}  // namespace probe
