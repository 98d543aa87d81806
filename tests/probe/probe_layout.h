#pragma once
// Addresses and sizes of the probe, shared by its C++ and assembly. The
// linker script probe.ld uses the same link addresses; the payload maker
// refuses an image that is not linked there.

#define PROBE_LINK_VIRT 0xffffffff81000000
#define PROBE_LINK_PHYS 0x1000000
#define PROBE_KERNEL_MAP 0xffffffff80000000  // virtual minus physical link address

// Value of the absolute symbol probe_abs_anchor, used by the fields that
// must not move (absolute targets) and by the PC-relative fields that must
// move inversely.
#define PROBE_ABS_ANCHOR 0x5a000

#define PROBE_STACK_SIZE 0x8000

// Kinds of probe_reloc_records entries.
#define PROBE_RELOC_64 1       // u64 holds the target's run-time address
#define PROBE_RELOC_32S 2      // u32 holds its low 32 bits
#define PROBE_RELOC_32 3       // u32 holds the target's address minus PROBE_KERNEL_MAP
#define PROBE_RELOC_INVERSE 4  // s32 holds anchor + addend - the field's run-time address
#define PROBE_RELOC_ABS64 5    // u64 holds the anchor, unmoved
#define PROBE_RELOC_ABS32 6    // u32 holds the anchor, unmoved
