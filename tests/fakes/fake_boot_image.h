#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "decompressor/mm/ident_map.h"

// Host side of what the identity maps and the exception table reach
// outside the host logic: the running image's extent, the kernel window
// map of the extraction driver, the cache-line operations and the entry
// stubs (dummy functions whose addresses the gates take).
namespace fake {

struct window_map {
    uint64_t output;
    uint64_t size;
};

struct boot_image_state {
    boot::running_image_extent image{0x1000000, 0x2000000, 0x1f00000};  // running_image()
    std::optional<window_map> window;                                   // the last map_kernel_window call
    unsigned mfences = 0;
    std::vector<uint64_t> flushed_lines;  // clflush addresses, in order
};

void reset_boot_image();
boot_image_state& boot_image();

}  // namespace fake
