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

namespace {

// An empty IDT: any exception ends the boot instead of running through a
// table in another mode's format (the 32-bit head's #VC table).
void load_empty_idt() { arch::lidt(arch::desc_ptr{0, 0}); }

}  // namespace

// Stands for the early exception set-up of the 64-bit head (the #VC table).
[[gnu::weak]] void idt_stage1_load() { load_empty_idt(); }

// Stands for the relocated image's exception table (page fault, NMI, #VC).
[[gnu::weak]] void idt_stage2_load() { load_empty_idt(); }

// The SEV guest set-up's stand-in serves both roads: efistub/later_steps.cpp.

// Stands for the paging-mode switch: the loader's 4-level paging is kept.
[[gnu::weak]] void switch_paging_mode(boot_params*, uint64_t) {}

// Stands for the identity-map builder: the 4 GiB map in force (the 32-bit
// head's or the loader's) covers everything below 4 GiB that the boot uses.
[[gnu::weak]] void ident_maps_setup(boot_params*) {}

}  // namespace boot
