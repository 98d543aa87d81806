#pragma once
#include <stdint.h>

#include "boot/boot_params.h"

// The paging-mode switch of the boot-protocol road: the kernel proper starts
// with 5-level paging when the CPU has LA57 and "no5lvl" is not given, else
// with 4-level paging, whatever the loader left.

namespace boot {

// The mode the decompressor runs in after the switch (and the kernel proper
// starts in): 0, 39, 1 for 4-level paging; 1, 48, 512 for 5-level paging.
// Initialised data: set before the image copies itself.
extern uint32_t paging_five_level;
extern uint32_t paging_top_shift;
extern uint32_t paging_p4d_entries;

// The 8 KiB low-memory area of the last switch: page 0 the new top-level
// table, page 1 the trampoline copy. Its old contents are put back.
extern uint64_t paging_trampoline_area;

inline constexpr uint64_t PAGING_AREA_SIZE = 0x2000;
inline constexpr uint64_t PAGING_AREA_DEFAULT_LIMIT = 0x9f000;

// Sets the mode globals and, when the wanted depth differs from the one in
// force, switches; `destination` (a free 4 KiB page) then receives the new
// top-level table and stays in CR3. Interrupts must be off.
void switch_paging_mode(boot_params* params, uint64_t destination);

// True when 5-level paging is wanted: no "no5lvl" on the block's command
// line and CPUID reports LA57. An uncleared block (sentinel set) is read as
// its rebuild will leave it: without ext_cmd_line_ptr.
[[nodiscard]] bool five_level_paging_wanted(const boot_params& params);

// Upper end of the low-memory area: 0x9f000 under UEFI, else from the BIOS
// data area (conventional memory, clipped by the extended BIOS data area).
[[nodiscard]] uint64_t paging_area_limit(const boot_params& params);

// Start of the area: the top 8 KiB below `limit` of the highest e820 RAM
// entry that holds them, else [limit - 8 KiB, limit).
[[nodiscard]] uint64_t paging_area_place(const boot_params& params, uint64_t limit);

}  // namespace boot
