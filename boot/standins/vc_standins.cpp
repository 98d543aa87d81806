// Stand-ins for the #VC handlers of an SEV-ES guest (guest CPUID and #VC
// emulation) until that code is built. Weak, so the real handlers replace
// them once linked in. SEV-ES guests are not supported yet: a #VC stops
// the CPU.
#include "arch/cpu.h"
#include "decompressor/early_exceptions.h"

// Stands for the stage-1 #VC handler (CPUID through the GHCB MSR protocol).
extern "C" [[gnu::weak]] void vc_early_handler(boot::pt_regs*, uint64_t) {
    for (;;) arch::hlt();
}

// Stands for the full #VC handler of stage 2.
extern "C" [[gnu::weak]] void vc_exception_handler(boot::pt_regs*, uint64_t) {
    for (;;) arch::hlt();
}
