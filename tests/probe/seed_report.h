#pragma once
// The probe's report of the random-seed table among the UEFI configuration
// tables that efi_info's system table lists.
#include <stdint.h>

#include "boot/boot_params.h"
#include "report_util.h"

namespace probe {

// Prints "PROBE random_seed=addr,size,fnv" (size: the table's u32 count of
// seed bytes; fnv: FNV-1a 32 of those bytes), or "none" / "unreadable".
// Reads memory only.
void report_random_seed(const boot::boot_params& bp, readable_fn readable, put_fn put);

}  // namespace probe
