/*
 * Defines the small fixed record, and its magic number, from which a loader reads extra facts
 * about the kernel image.
 */
#pragma once
#include <stdint.h>

#include "boot/compiler.h"
#include "boot/layout_check.h"

namespace boot {

// Loader-visible record at protected-mode start + kernel_info_offset.
struct BOOT_PACKED kernel_info {
    uint32_t header;
    uint32_t size;
    uint32_t size_total;
    uint32_t setup_type_max;
};
static_assert(sizeof(kernel_info) == 16);
BOOT_FIELD(kernel_info, header, 0x0, 4);
BOOT_FIELD(kernel_info, size, 0x4, 4);
BOOT_FIELD(kernel_info, size_total, 0x8, 4);
BOOT_FIELD(kernel_info, setup_type_max, 0xc, 4);

// Stored little-endian, the bytes in memory are 4c 54 6f 50.
inline constexpr uint32_t KERNEL_INFO_MAGIC = 0x506f544c;  // "LToP"

}  // namespace boot
