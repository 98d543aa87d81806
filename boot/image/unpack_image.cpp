// unpack_kernel_image for the image: its own payload with the constants the
// build generated for it.
#include <boot/payload_constants.h>

#include "decompressor/unpack.h"

// The payload bytes, placed in the protected-mode part by the image layout.
extern "C" const uint8_t kernel_payload[];

namespace boot {

int64_t unpack_kernel_image(uint8_t* output, uint64_t virt_addr, void (*error)(const char*)) {
    constexpr payload_description image_payload = {payload_constants.payload_input_len,
                                                   payload_constants.payload_output_len,
                                                   payload_constants.kernel_footprint, kernel_relocation_extent};
    return unpack_payload(kernel_payload, image_payload, output, virt_addr, error);
}

}  // namespace boot
