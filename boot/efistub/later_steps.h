#pragma once
#include <stdint.h>

#include "efi/types.h"

// Operations of stub steps that are built later. Until then
// efistub/later_steps.cpp holds stand-ins that record what they were given.

namespace efi {

// Measures a data block into PCR 9 as row `row` of the measurement table.
// Stand-in: records the call and answers EFI_UNSUPPORTED, as firmware
// without a measurement protocol does.
efi_status log_measured_event(uint64_t data, uint64_t size, uint32_t row);

// Parses the text after "video=efifb:" into the graphics request.
// Stand-in: keeps a copy of the text.
void parse_video_options(const char* text);

// What the stand-ins were last given.
struct later_steps_record {
    uint32_t measure_calls;
    uint64_t measured_data;
    uint64_t measured_size;
    uint32_t measured_row;
    uint32_t video_calls;
    char video_text[128];
};
extern later_steps_record later_steps_seen;

}  // namespace efi
