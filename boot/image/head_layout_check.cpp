// The boot_params offsets the head code reads, checked against the record.
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "image/head_layout.h"

namespace boot {

static_assert(offsetof(boot_params, scratch) == BP_SCRATCH);
static_assert(offsetof(boot_params, hdr) + offsetof(setup_header, kernel_alignment) == BP_KERNEL_ALIGNMENT);
static_assert(offsetof(boot_params, hdr) + offsetof(setup_header, init_size) == BP_INIT_SIZE);

}  // namespace boot
