#pragma once
#include <stdint.h>

#include "boot/kernel_layout.h"
#include "boot/payload_format.h"
#include "boot/sizes.h"

// Unpacking of the kernel proper: the payload's LZ4 legacy frame is decoded
// into the output buffer, the decoded ELF64 image's PT_LOAD segments are
// placed at their load offsets in the same buffer, and the relocation table
// that follows the ELF image is applied when the kernel proper runs away
// from its link address.

namespace boot {

inline constexpr uint64_t KERNEL_PHYS_TO_FIELD = 0x7f000000;  // sign-extended entry -> offset

// What the build fixes about one payload.
struct payload_description {
    uint32_t input_len;          // frame bytes, magic and trailing length word included
    uint32_t output_len;         // decoded bytes: ELF image and relocation table
    uint64_t kernel_footprint;   // bytes the kernel proper occupies at run time
    uint64_t relocation_extent;  // highest offset a relocated field may have
};

// Bytes written from `output` on: the decoded data, or the kernel proper's
// footprint when larger (it clears its own .bss and .brk there).
[[nodiscard]] constexpr uint64_t output_extent(uint64_t output_len, uint64_t kernel_footprint) {
    return kernel_footprint > output_len ? kernel_footprint : output_len;
}

// Bytes a caller must reserve at `output`: the extent rounded up to 2 MiB.
// The image builder sizes init_size with the same function.
[[nodiscard]] constexpr uint64_t output_buffer_size(uint64_t output_len, uint64_t kernel_footprint) {
    return align_up(output_extent(output_len, kernel_footprint), KERNEL_ALIGNMENT);
}
[[nodiscard]] uint64_t output_buffer_size(const payload_description& d);

// Unpacks `payload` (d.input_len bytes) into `output`. Container errors go
// to `error` and give -1; ELF and relocation errors go to fatal_error.
// Returns e_entry - KERNEL_LINK_PHYS.
[[nodiscard]] int64_t unpack_payload(const uint8_t* payload, const payload_description& d, uint8_t* output,
                                     uint64_t virt_addr, void (*error)(const char*));

// The same for the image's own payload and build constants.
[[nodiscard]] int64_t unpack_kernel_image(uint8_t* output, uint64_t virt_addr, void (*error)(const char*));

}  // namespace boot
