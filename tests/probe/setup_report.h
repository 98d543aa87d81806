#pragma once
// The probe's report of what the 16-bit setup stage gathers from the BIOS.
#include "boot/boot_params.h"
#include "report_util.h"

namespace probe {

// Prints, as "PROBE key=value" lines: alt_mem_k, kbd_status, ist=signature,
// command,event,perf_level, eddbuf_entries, edd.I=device,version,
// interface_support,cylinders,heads,sectors_per_track,bytes_per_sector for
// each stored record, edd_mbr_sig_buf_entries and edd_mbr_sig.I for each of
// those entries.
void report_setup_stage(const boot::boot_params& bp, put_fn put);

}  // namespace probe
