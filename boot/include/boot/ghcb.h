#pragma once
// The GHCB protocol's codes as an SEV-ES guest uses them, and the #VC
// vector. The BOOT_* #defines are for the head's assembly; C++ uses the
// typed twins in namespace boot, asserted equal below.

#define BOOT_VECTOR_VC 29  // VMM communication exception
#define BOOT_GHCB_MSR_CPUID_REQ 0x004
#define BOOT_GHCB_MSR_CPUID_RESP 0x005
#define BOOT_GHCB_MSR_TERM_REQ 0x100
#define BOOT_SVM_EXIT_CPUID 0x72

#ifndef __ASSEMBLER__
#include <stdint.h>

namespace boot {

inline constexpr unsigned VECTOR_VC = BOOT_VECTOR_VC;

// GHCB MSR protocol (x86::MSR_GHCB; bits 11:0 request/response code).
inline constexpr uint64_t GHCB_MSR_INFO_MASK = 0xfff;
inline constexpr uint64_t GHCB_MSR_SEV_INFO_REQ = 0x002;
inline constexpr uint64_t GHCB_MSR_SEV_INFO_RESP = 0x001;
inline constexpr uint64_t GHCB_MSR_CPUID_REQ = 0x004;
inline constexpr uint64_t GHCB_MSR_CPUID_RESP = 0x005;
inline constexpr uint64_t GHCB_MSR_REG_GPA_REQ = 0x012;
inline constexpr uint64_t GHCB_MSR_REG_GPA_RESP = 0x013;
inline constexpr uint64_t GHCB_MSR_PSC_REQ = 0x014;
inline constexpr uint64_t GHCB_MSR_PSC_RESP = 0x015;
inline constexpr uint64_t GHCB_MSR_VMPL_REQ = 0x016;
inline constexpr uint64_t GHCB_MSR_VMPL_RESP = 0x017;
inline constexpr uint64_t GHCB_MSR_HV_FT_REQ = 0x080;
inline constexpr uint64_t GHCB_MSR_HV_FT_RESP = 0x081;
inline constexpr uint64_t GHCB_MSR_TERM_REQ = 0x100;  // reason set 0, code 0 in bits 12-23

// GHCB exit codes.
inline constexpr uint64_t SVM_EXIT_RDTSC = 0x6e;
inline constexpr uint64_t SVM_EXIT_CPUID = 0x72;
inline constexpr uint64_t SVM_EXIT_IOIO = 0x7b;
inline constexpr uint64_t SVM_EXIT_RDTSCP = 0x87;
inline constexpr uint64_t SVM_VMGEXIT_PSC = 0x80000010;
inline constexpr uint64_t SVM_VMGEXIT_SNP_RUN_VMPL = 0x80000018;
inline constexpr uint64_t SVM_VMGEXIT_TERM_REQUEST = 0x8000fffe;

static_assert(GHCB_MSR_CPUID_REQ == BOOT_GHCB_MSR_CPUID_REQ && GHCB_MSR_CPUID_RESP == BOOT_GHCB_MSR_CPUID_RESP &&
              GHCB_MSR_TERM_REQ == BOOT_GHCB_MSR_TERM_REQ && SVM_EXIT_CPUID == BOOT_SVM_EXIT_CPUID);

}  // namespace boot
#endif
