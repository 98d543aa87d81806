#pragma once
// Selectors and entries of the boot GDTs, for assembly (#defines) and C++
// (the typed twins in namespace boot, asserted against the entries built
// from their bits).
//
// The image's GDT (boot_gdt in the head) and the paging-switch GDT:
#define BOOT_SEL_CODE32 0x08
#define BOOT_SEL_CODE64 0x10
#define BOOT_SEL_DATA 0x18
#define BOOT_SEL_TSS 0x20
#define BOOT_GDT_CODE32 0x00cf9a000000ffff  // flat 32-bit code
#define BOOT_GDT_CODE64 0x00af9a000000ffff  // 64-bit code
#define BOOT_GDT_DATA 0x00cf92000000ffff    // flat data
#define BOOT_GDT_TSS 0x0080890000000000     // 64-bit TSS, base 0, one 4 KiB page
//
// The 16-bit setup stage's GDT for the hand-over to the 32-bit entry:
#define BOOT_SETUP_SEL_CODE 0x10
#define BOOT_SETUP_SEL_DATA 0x18
#define BOOT_SETUP_SEL_TSS 0x20

#ifndef __ASSEMBLER__
#include <stdint.h>

#include "x86/segments.h"

namespace boot {

inline constexpr uint16_t SEL_CODE32 = BOOT_SEL_CODE32;
inline constexpr uint16_t SEL_CODE64 = BOOT_SEL_CODE64;
inline constexpr uint16_t SEL_DATA = BOOT_SEL_DATA;
inline constexpr uint16_t SEL_TSS = BOOT_SEL_TSS;

inline constexpr uint64_t GDT_CODE32 =
    x86::gdt_entry(0, x86::DESC_LIMIT_MAX, x86::DESC_ACCESS_CODE, x86::DESC_FLAGS_FLAT_32);
inline constexpr uint64_t GDT_CODE64 =
    x86::gdt_entry(0, x86::DESC_LIMIT_MAX, x86::DESC_ACCESS_CODE, x86::DESC_FLAGS_FLAT_64);
inline constexpr uint64_t GDT_DATA =
    x86::gdt_entry(0, x86::DESC_LIMIT_MAX, x86::DESC_ACCESS_DATA, x86::DESC_FLAGS_FLAT_32);
inline constexpr uint64_t GDT_TSS = x86::gdt_entry(0, 0, x86::DESC_ACCESS_TSS, x86::DESC_FLAG_GRANULARITY);
static_assert(GDT_CODE32 == BOOT_GDT_CODE32 && GDT_CODE64 == BOOT_GDT_CODE64 && GDT_DATA == BOOT_GDT_DATA &&
              GDT_TSS == BOOT_GDT_TSS);

inline constexpr uint16_t SETUP_SEL_CODE = BOOT_SETUP_SEL_CODE;
inline constexpr uint16_t SETUP_SEL_DATA = BOOT_SETUP_SEL_DATA;
inline constexpr uint16_t SETUP_SEL_TSS = BOOT_SETUP_SEL_TSS;

}  // namespace boot
#endif
