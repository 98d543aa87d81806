#pragma once
#include <stdint.h>

#include "decompressor/early_exceptions.h"
#include "decompressor/guest/sev.h"

// Guest CPUID and the #VC handlers of an SEV-ES/SNP guest: stage 1 (CPUID
// only, through the GHCB MSR protocol) and stage 2 (RDTSC, RDTSCP, CPUID and
// port I/O through the boot GHCB page).

namespace boot {

// One CPUID request (fn = EAX, subfn = ECX on entry) and its answer.
struct cpuid_leaf {
    uint32_t fn;
    uint32_t subfn;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

inline constexpr int VC_EINVAL = -22;
inline constexpr int VC_EIO = -5;
inline constexpr int VC_EOPNOTSUPP = -95;

// Whether the leaf's answer depends on the subleaf.
[[nodiscard]] bool cpuid_leaf_indexed(uint32_t fn);

// 0; -22 for an indexed leaf with a non-zero subleaf; -5 for a bad response
// (the registers obtained so far stay in leaf).
[[nodiscard]] int cpuid_via_msr_protocol(cpuid_leaf* leaf);
// The hypervisor's answer through g, or through the MSR protocol when g is
// null; terminates with (1, 5) when there is none.
void cpuid_via_hypervisor(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf);
// 0 with the answer; -95 without a table; -22 when leaf 0xd's XSAVE size
// cannot be computed. g and ctxt may be null.
[[nodiscard]] int cpuid_from_snp_table(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf);

}  // namespace boot

// Called by the #VC entry stubs with the saved registers and the GHCB exit
// code; the stub resumes with the registers as left in regs.
extern "C" void vc_early_handler(boot::pt_regs* regs, uint64_t exit_code);
extern "C" void vc_exception_handler(boot::pt_regs* regs, uint64_t exit_code);
