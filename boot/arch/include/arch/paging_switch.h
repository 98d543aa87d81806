#pragma once
// The paging-depth switch: a copy of paging_trampoline_template run in low
// memory, and the GDT load that the UEFI road makes before it. The image
// links the real instructions (boot/arch/x86/paging_switch.cpp); host tests
// link a fake that checks the copy and applies its effect
// (tests/fakes/fake_paging_switch.h).

// Template layout, shared with boot/arch/x86/paging_trampoline.S.
#define PAGING_TRAMPOLINE_SIZE 0x66
#define PAGING_TRAMPOLINE_RETURN 0x1d       // 64-bit return point
#define PAGING_TRAMPOLINE_CODE32 0x2f       // 32-bit part
#define PAGING_TRAMPOLINE_FAR_JUMP 0x5f     // opcode 0xea
#define PAGING_TRAMPOLINE_JUMP_OFFSET 0x60  // its u32 offset field
// The copy runs under a GDT with the image's code selectors (boot/gdt.h).
#include "boot/gdt.h"

#ifndef __ASSEMBLER__
#include <stdint.h>

#include "arch/cpu.h"
#include "x86/page_table.h"

// 0x66 bytes of position-dependent code, followed directly by the u16
// paging_trampoline_jump_offset. A copy must lie identity-mapped below
// 4 GiB with its own address added to the u32 at copy + jump offset.
extern "C" const uint8_t paging_trampoline_template[];
extern "C" const uint16_t paging_trampoline_jump_offset;

namespace arch {

// CPUID leaf 7 ECX: 5-level paging.
inline constexpr uint32_t CPUID_7_ECX_LA57 = 1u << 16;
// Flags of the one top entry that puts a 4-level table under a new 5-level top.
inline constexpr uint64_t TOP_ENTRY_FLAGS =
    x86::PTE_PRESENT | x86::PTE_WRITABLE | x86::PTE_USER | x86::PTE_ACCESSED | x86::PTE_DIRTY;
static_assert(TOP_ENTRY_FLAGS == 0x67);

// Calls the template copy at `copy` with `top_table` (below 4 GiB) as the
// table to load. Returns in 64-bit mode with CR3 = top_table, CR4.LA57
// toggled and EFER.LME set. Needs interrupts off and a GDT with 32-bit code
// at 0x08 and 64-bit code at 0x10.
void run_paging_trampoline(uint64_t copy, uint64_t top_table);

// LGDT; the segment registers are not reloaded.
void load_gdt(const desc_ptr& descriptor);

}  // namespace arch
#endif
