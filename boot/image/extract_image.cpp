// The image's side of the extraction driver: its own payload and where the
// decompressor runs.
#include <boot/payload_constants.h>

#include "decompressor/extract.h"
#include "decompressor/mm/heap.h"

extern "C" const uint8_t kernel_payload[];

namespace boot {

image_payload_info image_payload() {
    return {reinterpret_cast<uint64_t>(kernel_payload),
            {payload_constants.payload_input_len, payload_constants.payload_output_len,
             payload_constants.kernel_footprint, kernel_relocation_extent}};
}

uint64_t decompressor_address() { return reinterpret_cast<uint64_t>(boot_heap); }

}  // namespace boot
