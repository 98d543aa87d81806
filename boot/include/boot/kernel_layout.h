#pragma once
// Where the kernel proper is linked and may run. The BOOT_* #defines are for
// assembly; C++ uses the typed twins in namespace boot, asserted equal below.

// Physical link address of the kernel proper: also the lowest output address
// and the virtual offset before randomisation.
#define BOOT_KERNEL_LINK_PHYS 0x1000000
// Alignment of the output address (setup header kernel_alignment).
#define BOOT_KERNEL_ALIGNMENT 0x200000

#ifndef __ASSEMBLER__
#include <stdint.h>

#include "boot/sizes.h"

namespace boot {

inline constexpr uint64_t KERNEL_LINK_PHYS = SZ_16M;
inline constexpr uint64_t KERNEL_LINK_VIRT = 0xffffffff81000000ull;
inline constexpr uint64_t KERNEL_ALIGNMENT = SZ_2M;
// The kernel mapping area that virtual offset + footprint must fit in, and
// the part of it above the link address that randomisation may use.
inline constexpr uint64_t KERNEL_MAPPING_SIZE = SZ_1G;
inline constexpr uint64_t KERNEL_VIRT_WINDOW = KERNEL_MAPPING_SIZE - KERNEL_LINK_PHYS;

static_assert(KERNEL_LINK_PHYS == BOOT_KERNEL_LINK_PHYS && KERNEL_ALIGNMENT == BOOT_KERNEL_ALIGNMENT);
static_assert(KERNEL_VIRT_WINDOW == 0x3f000000);

}  // namespace boot
#endif
