#pragma once
#include <stdint.h>

#include "efi/types.h"

// The stub's paging-level switch: on 64-bit firmware the kernel proper is
// entered with 5-level paging when the CPU has LA57 and "no5lvl" is not
// given, else with 4-level paging, whatever mode the firmware used.

namespace efi {

// Two EfiLoaderData pages below 4 GiB: the trampoline copy, then the room
// for a new top-level table. 0: no switch is possible. Never freed.
extern uint64_t paging_trampoline_page;

// Null, 32-bit code (0x08) and 64-bit code (0x10), loaded with limit 0x17.
extern const uint64_t trampoline_gdt[3];

// Prepares the trampoline page on 64-bit firmware with an LA57 CPU. Fails
// only when the allocation does.
[[nodiscard]] efi_status efi_setup_5level_paging();

// After the exit from boot services: changes the paging depth when the
// wanted one differs and the page is prepared.
void switch_paging_levels();

}  // namespace efi
