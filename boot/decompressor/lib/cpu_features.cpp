/*
 * Probes the CPU once and keeps the answers as feature words for later queries. cpu_has_feature
 * fills the record on first use and then reads bits from it, while the fast string copy test asks
 * CPUID afresh on each call. cpuid_read does not check that CPUID exists, so its callers here ask
 * has_cpuid first.
 */
#include "decompressor/lib/cpu_features.h"

#include "arch/cpu.h"
#include "boot/compiler.h"

namespace boot {

BOOT_INIT_DATA cpu_feature_info cpu_feature_record = {};

namespace {

constexpr uint32_t LEAF7_EBX_ERMS = 1u << 9;
constexpr uint32_t LEAF7_EDX_FSRM = 1u << 4;

// True when RFLAGS.ID can be flipped, i.e. the CPU has CPUID.
bool has_cpuid() {
    const uint64_t saved = arch::read_flags();
    arch::write_flags(saved ^ x86::FLAGS_ID);
    const uint64_t flipped = arch::read_flags();
    arch::write_flags(saved);
    return ((flipped ^ saved) & x86::FLAGS_ID) != 0;
}

// An x87 answers FNINIT with a clear status word and its initial control
// word (all exceptions masked; bit 6 reads as 1).
bool x87_present() {
    const uint64_t cr0 = arch::read_cr0();
    if ((cr0 & (x86::CR0_EM | x86::CR0_TS)) != 0) arch::write_cr0(cr0 & ~(x86::CR0_EM | x86::CR0_TS));
    // Both words start as 0xffff, so a probe that stores nothing fails the test below. FNINIT sets
    // the control word to 0x037f, and 0x037f & 0x103f is 0x3f.
    uint16_t status = 0xffff, control = 0xffff;
    arch::x87_init_and_store(&status, &control);
    return status == 0 && (control & 0x103f) == 0x3f;
}

}  // namespace

void cpuid_read(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    const arch::cpuid_result r = arch::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void cpu_features_load() {
    cpu_feature_info& c = cpu_feature_record;
    if (c.loaded) return;
    c.loaded = 1;

    if (x87_present()) c.flags[CPUID_1_EDX] |= 1;

    if (!has_cpuid()) return;

    uint32_t max, a, b, d, cx;
    cpuid_read(0, 0, &max, &c.vendor[0], &c.vendor[2], &c.vendor[1]);
    if (max >= 1 && max <= 0xffff) {
        cpuid_read(1, 0, &a, &b, &c.flags[CPUID_1_ECX], &c.flags[CPUID_1_EDX]);
        c.family = static_cast<int32_t>((a >> 8) & 0xf);
        c.level = c.family;
        c.model = static_cast<int32_t>((a >> 4) & 0xf);
        // Signature 0x906ea has family 6, model 0xe and extended model 9, which gives model 0x9e.
        if (c.family >= 6) c.model += static_cast<int32_t>(((a >> 16) & 0xf) << 4);
    }
    if (max >= 7) cpuid_read(7, 0, &a, &b, &c.flags[CPUID_7_ECX], &d);

    cpuid_read(0x80000000, 0, &a, &b, &cx, &d);
    // The reported maximum must itself be an extended leaf number; otherwise leaf 0x80000001 is
    // not read and its two words stay zero.
    if (a >= 0x80000001 && a <= 0x8000ffff)
        cpuid_read(0x80000001, 0, &a, &b, &c.flags[CPUID_8000_0001_ECX], &c.flags[CPUID_8000_0001_EDX]);
}

bool cpu_has_feature(uint32_t bit) {
    cpu_features_load();
    // X86_FEATURE_RDRAND is 158, so bit 30 of word 4. Numbers from 704 up have no word and read as
    // absent.
    if (bit / 32 >= CPU_FEATURE_WORDS) return false;
    return (cpu_feature_record.flags[bit / 32] >> (bit % 32)) & 1;
}

bool cpu_has_fast_string_copy() {
    if (!has_cpuid()) return false;
    uint32_t max, a, b, c, d;
    cpuid_read(0, 0, &max, &b, &c, &d);
    if (max < 7 || max > 0xffff) return false;
    cpuid_read(7, 0, &a, &b, &c, &d);
    return (b & LEAF7_EBX_ERMS) != 0 || (d & LEAF7_EDX_FSRM) != 0;
}

}  // namespace boot
