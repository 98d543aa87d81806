// Stand-ins for what the extraction driver calls in boot stages not built
// yet. Each is weak, so the real definition replaces it once linked in.
#include <stdint.h>

#include "arch/cpu.h"
#include "decompressor/extract.h"

namespace boot {

// Stands for the TDX guest interface: outside a TDX guest the probe changes
// nothing, and no TDX guest is supported yet.
[[gnu::weak]] void tdx_probe() {}

// Stands for the early exceptions' teardown: no GHCB is set up yet, so only
// the empty IDT is loaded.
[[gnu::weak]] void drop_boot_idt_and_ghcb() { arch::lidt(arch::desc_ptr{0, 0}); }

// Stands for the early exceptions' NMI count: no NMI handler counts yet.
[[gnu::weak]] uint32_t spurious_nmi_count = 0;

}  // namespace boot
