#include "efistub/later_steps.h"

#include "decompressor/string.h"

namespace efi {

constinit later_steps_record later_steps_seen = {};

// Stand-in for the measurement step (TCG2 / confidential-computing log).
efi_status log_measured_event(uint64_t data, uint64_t size, uint32_t row) {
    ++later_steps_seen.measure_calls;
    later_steps_seen.measured_data = data;
    later_steps_seen.measured_size = size;
    later_steps_seen.measured_row = row;
    return EFI_UNSUPPORTED;
}

// Stand-in for the graphics-output request parser.
void parse_video_options(const char* text) {
    ++later_steps_seen.video_calls;
    const uint64_t n = boot::strnlen(text, sizeof(later_steps_seen.video_text) - 1);
    boot::memcpy(later_steps_seen.video_text, text, n);
    later_steps_seen.video_text[n] = 0;
}

}  // namespace efi
