#pragma once
// The probe's report of the event-log table among the UEFI configuration
// tables that efi_info's system table lists.
#include <stdint.h>

#include "boot/boot_params.h"
#include "report_util.h"

namespace probe {

// Prints "PROBE event_log=version,size,final_events_preboot_size,initrd_tags,
// load_options_tags" (the tags: how often the tagged-event ids of the
// initrd and load-options measurements occur in the log bytes), or "none" /
// "unreadable". Reads memory only.
void report_event_log(const boot::boot_params& bp, readable_fn readable, put_fn put);

}  // namespace probe
