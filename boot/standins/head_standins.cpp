// Stand-ins for the routines that the head code calls out to, until the
// boot stages they stand for are built. Each is weak, so the real definition
// replaces it as soon as it is linked in. Each does the least a boot through
// the boot protocol needs.
#include <stddef.h>
#include <stdint.h>

#include "arch/cpu.h"
#include "boot/boot_params.h"
#include "image/head_layout.h"

namespace boot {

static_assert(offsetof(boot_params, scratch) == BP_SCRATCH);
static_assert(offsetof(boot_params, hdr) + offsetof(setup_header, kernel_alignment) ==
              BP_KERNEL_ALIGNMENT);
static_assert(offsetof(boot_params, hdr) + offsetof(setup_header, init_size) == BP_INIT_SIZE);

// The SEV guest set-up's stand-in serves both roads: efistub/later_steps.cpp.

}  // namespace boot
