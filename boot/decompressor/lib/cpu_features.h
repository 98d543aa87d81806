#pragma once
#include <stdint.h>

// CPUID feature cache of the boot image.

namespace boot {

inline constexpr unsigned CPU_FEATURE_WORDS = 22;

// Indices of cpu_feature_info::flags (the words that are filled).
inline constexpr unsigned CPUID_1_EDX = 0;
inline constexpr unsigned CPUID_8000_0001_EDX = 1;
inline constexpr unsigned CPUID_1_ECX = 4;
inline constexpr unsigned CPUID_8000_0001_ECX = 6;
inline constexpr unsigned CPUID_7_ECX = 16;

// Feature numbers: word * 32 + bit.
inline constexpr uint32_t X86_FEATURE_FPU = CPUID_1_EDX * 32 + 0;
inline constexpr uint32_t X86_FEATURE_TSC = CPUID_1_EDX * 32 + 4;
inline constexpr uint32_t X86_FEATURE_RDRAND = CPUID_1_ECX * 32 + 30;

struct cpu_feature_info {
    uint32_t vendor[3];  // CPUID 0 EBX, EDX, ECX
    int32_t level;       // family
    int32_t family;
    int32_t model;
    uint32_t flags[CPU_FEATURE_WORDS];
    uint8_t loaded;
};

// Filled once by cpu_features_load; in initialised data because the head
// code may query it before the zero-initialised data is cleared.
extern cpu_feature_info cpu_feature_record;

// Executes CPUID (leaf, subleaf) and stores the four registers.
void cpuid_read(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);

// Fills the record once: the x87 probe (clear CR0.EM and CR0.TS, FNINIT,
// check the status and control words), which is all a CPU without CPUID
// reports, then the CPUID words, which replace the probe's bit.
void cpu_features_load();

// Bit (bit % 32) of flags[bit / 32], loading the record first if needed.
[[nodiscard]] bool cpu_has_feature(uint32_t bit);

// True when CPUID leaf 7 reports fast string copies: enhanced REP MOVSB
// (EBX bit 9) or fast short REP MOVSB (EDX bit 4). Read from the leaf
// itself: the record keeps only the words listed above.
[[nodiscard]] bool cpu_has_fast_string_copy();

}  // namespace boot
