#pragma once
// x86 model-specific registers, control-register, EFER and RFLAGS bits.
// The X86_* #defines are for assembly; C++ uses the typed twins in
// namespace x86, asserted equal below. Bits are masks; a *_BIT twin gives
// the bit number where BT/BTS/BTR need one.

// Model-specific registers.
#define X86_MSR_IA32_MISC_ENABLE 0x1a0
#define X86_MSR_IA32_XSS 0xda0
#define X86_MSR_EFER 0xc0000080
#define X86_MSR_FS_BASE 0xc0000100
#define X86_MSR_GHCB 0xc0010130
#define X86_MSR_SEV_STATUS 0xc0010131

// EFER.
#define X86_EFER_LME_BIT 8  // long mode enable
#define X86_EFER_LME (1 << X86_EFER_LME_BIT)
#define X86_EFER_LMA_BIT 10  // long mode active (set by the processor)
#define X86_EFER_LMA (1 << X86_EFER_LMA_BIT)

// SEV status (MSR 0xc0010131).
#define X86_SEV_STATUS_SEV_BIT 0  // SEV active
#define X86_SEV_STATUS_ES_BIT 1   // SEV-ES active
#define X86_SEV_STATUS_SNP_BIT 2  // SEV-SNP active
#define X86_SEV_STATUS_SEV (1 << X86_SEV_STATUS_SEV_BIT)
#define X86_SEV_STATUS_ES (1 << X86_SEV_STATUS_ES_BIT)
#define X86_SEV_STATUS_SNP (1 << X86_SEV_STATUS_SNP_BIT)

// CR0.
#define X86_CR0_PE (1 << 0)   // protection enable
#define X86_CR0_MP (1 << 1)   // monitor coprocessor
#define X86_CR0_EM (1 << 2)   // x87 emulation
#define X86_CR0_TS (1 << 3)   // task switched
#define X86_CR0_ET (1 << 4)   // extension type
#define X86_CR0_NE (1 << 5)   // numeric error
#define X86_CR0_WP (1 << 16)  // write protect
#define X86_CR0_AM (1 << 18)  // alignment mask
#define X86_CR0_PG_BIT 31     // paging
#define X86_CR0_PG 0x80000000

// CR4.
#define X86_CR4_PAE (1 << 5)
#define X86_CR4_MCE (1 << 6)
#define X86_CR4_OSFXSR (1 << 9)
#define X86_CR4_OSXMMEXCPT (1 << 10)
#define X86_CR4_LA57 (1 << 12)  // 5-level paging
#define X86_CR4_OSXSAVE (1 << 18)
#define X86_CR4_PKE (1 << 22)

// RFLAGS.
#define X86_FLAGS_CF (1 << 0)
#define X86_FLAGS_ZF (1 << 6)
#define X86_FLAGS_IF (1 << 9)  // maskable interrupts enabled
#define X86_FLAGS_DF (1 << 10)
#define X86_FLAGS_AC (1 << 18)
#define X86_FLAGS_ID (1 << 21)  // settable only where CPUID exists

#ifndef __ASSEMBLER__
#include <stdint.h>

namespace x86 {

inline constexpr uint32_t MSR_IA32_MISC_ENABLE = X86_MSR_IA32_MISC_ENABLE;
inline constexpr uint32_t MSR_IA32_XSS = X86_MSR_IA32_XSS;
inline constexpr uint32_t MSR_EFER = X86_MSR_EFER;
inline constexpr uint32_t MSR_FS_BASE = X86_MSR_FS_BASE;
inline constexpr uint32_t MSR_GHCB = X86_MSR_GHCB;
inline constexpr uint32_t MSR_SEV_STATUS = X86_MSR_SEV_STATUS;

inline constexpr unsigned EFER_LME_BIT = X86_EFER_LME_BIT;
inline constexpr uint64_t EFER_LME = uint64_t{1} << EFER_LME_BIT;
inline constexpr uint64_t EFER_LMA = uint64_t{1} << X86_EFER_LMA_BIT;

inline constexpr uint64_t SEV_STATUS_SEV = uint64_t{1} << X86_SEV_STATUS_SEV_BIT;
inline constexpr uint64_t SEV_STATUS_ES = uint64_t{1} << X86_SEV_STATUS_ES_BIT;
inline constexpr uint64_t SEV_STATUS_SNP = uint64_t{1} << X86_SEV_STATUS_SNP_BIT;

inline constexpr uint64_t CR0_PE = X86_CR0_PE;
inline constexpr uint64_t CR0_MP = X86_CR0_MP;
inline constexpr uint64_t CR0_EM = X86_CR0_EM;
inline constexpr uint64_t CR0_TS = X86_CR0_TS;
inline constexpr uint64_t CR0_ET = X86_CR0_ET;
inline constexpr uint64_t CR0_NE = X86_CR0_NE;
inline constexpr uint64_t CR0_WP = X86_CR0_WP;
inline constexpr uint64_t CR0_AM = X86_CR0_AM;
inline constexpr unsigned CR0_PG_BIT = X86_CR0_PG_BIT;
inline constexpr uint64_t CR0_PG = uint64_t{1} << CR0_PG_BIT;

inline constexpr uint64_t CR4_PAE = X86_CR4_PAE;
inline constexpr uint64_t CR4_MCE = X86_CR4_MCE;
inline constexpr uint64_t CR4_OSFXSR = X86_CR4_OSFXSR;
inline constexpr uint64_t CR4_OSXMMEXCPT = X86_CR4_OSXMMEXCPT;
inline constexpr uint64_t CR4_LA57 = X86_CR4_LA57;
inline constexpr uint64_t CR4_OSXSAVE = X86_CR4_OSXSAVE;
inline constexpr uint64_t CR4_PKE = X86_CR4_PKE;

inline constexpr uint64_t FLAGS_CF = X86_FLAGS_CF;
inline constexpr uint64_t FLAGS_ZF = X86_FLAGS_ZF;
inline constexpr uint64_t FLAGS_IF = X86_FLAGS_IF;
inline constexpr uint64_t FLAGS_DF = X86_FLAGS_DF;
inline constexpr uint64_t FLAGS_AC = X86_FLAGS_AC;
inline constexpr uint64_t FLAGS_ID = X86_FLAGS_ID;

// The masks the assembly builds from bit numbers are the C++ masks.
static_assert(EFER_LME == X86_EFER_LME && EFER_LMA == X86_EFER_LMA);
static_assert(SEV_STATUS_SEV == X86_SEV_STATUS_SEV && SEV_STATUS_ES == X86_SEV_STATUS_ES &&
              SEV_STATUS_SNP == X86_SEV_STATUS_SNP);
static_assert(CR0_PG == X86_CR0_PG);

}  // namespace x86
#endif
