#pragma once
// The probe's report of the event-log table among the UEFI configuration
// tables that efi_info's system table lists.
#include <stdint.h>

#include "boot/boot_params.h"
#include "report_util.h"

namespace probe {

// Walks the log (its header event, then each event) and prints
// "PROBE event_log=version,size,final_events_preboot_size,events" (events:
// those after the header), then for each EV_EVENT_TAG event
// "PROBE event_log.tagged.N=pcr,type,tagged_event_id,tagged_data_size,
// sha256" (the digest in hexadecimal, or "none" when the log has no SHA-256
// bank); or "none", "unreadable", or "malformed" when an event does not fit
// the log or the log does not end on an event boundary. Reads memory only.
void report_event_log(const boot::boot_params& bp, readable_fn readable, put_fn put);

}  // namespace probe
