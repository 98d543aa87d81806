// CPU check of the setup stage: the features and level the kernel proper
// needs, with the vendor fix-ups that can turn a missing feature on.
#include "setup.h"
#include "setup_arch.h"

using setup_arch::cpuid;

// Decides whether the processor meets the kernel's needs and prints the reason when it does not.
// report_cpu_requirements calls cpu_requirements_check, which clears the flag words, has
// read_cpu_features fill setup_cpu_record, and compares the result with required_feature_words.
// The shortfall goes to missing_feature_words, which selects the vendor fix-ups and then supplies
// the printed list. The caller receives a pointer to that global array, not a copy, so another
// comparison overwrites it.
setup_cpu_feature_record setup_cpu_record;
uint32_t missing_feature_words[SETUP_CPU_WORDS];

namespace {

constexpr uint32_t EFLAGS_AC = X86_FLAGS_AC;
constexpr uint32_t EFLAGS_ID = X86_FLAGS_ID;
constexpr uint32_t CR0_EM_TS = X86_CR0_EM | X86_CR0_TS;
constexpr unsigned WORD_LEAF1_EDX = 0, WORD_EXT1_EDX = 1, WORD_LEAF1_ECX = 4, WORD_EXT1_ECX = 6, WORD_LEAF7_ECX = 16;
constexpr uint32_t LM_BIT = 1u << 29;
constexpr uint32_t F_FPU = 1u << 0, F_PAE = 1u << 6, F_CX8 = 1u << 8, F_SSE_SSE2 = 3u << 25;

// vendor words as CPUID leaf 0 returns them: EBX, EDX, ECX
constexpr uint32_t vendor_word(const char* s) {
    // The first character lands in the low byte, as in the CPUID registers: "Genu" becomes
    // 0x756e6547.
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

bool vendor_is(const char* name) {
    return setup_cpu_record.vendor[0] == vendor_word(name) && setup_cpu_record.vendor[1] == vendor_word(name + 4) &&
           setup_cpu_record.vendor[2] == vendor_word(name + 8);
}

// Flips the bit, reads the flags back to see whether the change held, then restores them. A
// processor lacking the feature behind the bit keeps it fixed.
bool eflags_bit_toggles(uint32_t mask) {
    const uint32_t saved = setup_arch::read_eflags();
    setup_arch::write_eflags(saved ^ mask);
    const uint32_t now = setup_arch::read_eflags();
    setup_arch::write_eflags(saved);
    return ((now ^ saved) & mask) != 0;
}

uint32_t find_missing_features() {
    uint32_t err = 0;
    for (unsigned i = 0; i < SETUP_CPU_WORDS; ++i) {
        // Bit i of the result marks word i as short: 0x01 means only word 0, 0x03 means words 0
        // and 1.
        missing_feature_words[i] = required_feature_words[i] & ~setup_cpu_record.flags[i];
        if (missing_feature_words[i] != 0) err |= 1u << i;
    }
    return err;
}

bool forcepae_requested() {
    const uint32_t line = setup_cmdline_address();
    return line != 0 && setup_cmdline_flag(line, "forcepae") > 0;
}

char cpu_name_buffer[6];

// Names other than x86-64 share one static buffer, so a second call overwrites the first. That is
// why the report prints its two names with separate setup_printf calls.
const char* cpu_name(int level) {
    if (level == 64) return "x86-64";
    if (level == 15) level = 6;
    setup_sprintf(cpu_name_buffer, "i%d86", level);
    return cpu_name_buffer;
}

}  // namespace

// Word 0 asks for bits 0, 3, 5, 6, 8, 15, 24, 25 and 26, word 1 for bit 29, long mode. Words not
// listed are zero and require nothing. A newly required bit needs an entry in the name table, in
// sorted position, or it prints as numbers.
const uint32_t required_feature_words[SETUP_CPU_WORDS] = {0x07008169, 0x20000000};

// {word, bit, name} entries, sorted; the end entry (21, 31) has no name.
const uint8_t feature_name_table[] = {
    0,   0, 'f', 'p', 'u', 0,   0,   3,   'p', 's', 'e', 0,   0,   5, 'm', 's', 'r', 0,   0,   6,   'p', 'a', 'e', 0,
    0,   8, 'c', 'x', '8', 0,   0,   15,  'c', 'm', 'o', 'v', 0,   0, 24,  'f', 'x', 's', 'r', 0,   0,   25,  's', 's',
    'e', 0, 0,   26,  's', 's', 'e', '2', 0,   1,   29,  'l', 'm', 0, 3,   20,  'n', 'o', 'p', 'l', 0,   21,  31,  0,
};

void read_cpu_features() {
    setup_cpu_feature_record& c = setup_cpu_record;
    if (c.loaded) return;
    c.loaded = 1;

    const uint32_t cr0 = setup_arch::read_cr0();
    // With EM or TS set, the FPU instructions that follow would fault instead of probing.
    if (cr0 & CR0_EM_TS) setup_arch::write_cr0(cr0 & ~CR0_EM_TS);
    uint16_t status, control;
    setup_arch::fpu_init_and_store(&status, &control);
    // FNINIT leaves status 0 and control 0x037f, and 0x037f & 0x103f is 0x3f. This bit matters
    // where CPUID leaf 1 cannot be read; otherwise the leaf overwrites the word.
    if (status == 0 && (control & 0x103f) == 0x3f) c.flags[WORD_LEAF1_EDX] |= F_FPU;

    // Without a changeable ID bit there is no CPUID instruction to execute, so the level set from
    // the AC test stands.
    if (!eflags_bit_toggles(EFLAGS_ID)) return;
    uint32_t max_leaf, a, b, cx, d;
    // The vendor text runs EBX, EDX, ECX, hence index 2 for the ECX argument and 1 for EDX.
    cpuid(0, 0, &max_leaf, &c.vendor[0], &c.vendor[2], &c.vendor[1]);
    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        cpuid(1, 0, &a, &b, &c.flags[WORD_LEAF1_ECX], &c.flags[WORD_LEAF1_EDX]);
        c.level = c.family = static_cast<int32_t>((a >> 8) & 0xf);
        c.model = static_cast<int32_t>((a >> 4) & 0xf);
        // The extended model, bits 16-19, becomes the high digit: signature 0x306a9 gives 0xa +
        // 0x30 = 0x3a.
        if (c.family >= 6) c.model += static_cast<int32_t>((a >> 12) & 0xf0);
    }
    if (max_leaf >= 7 && max_leaf <= 0xffff) cpuid(7, 0, &a, &b, &c.flags[WORD_LEAF7_ECX], &d);
    cpuid(0x80000000, 0, &a, &b, &cx, &d);
    // The upper bound rejects a reply outside the extended range, in which case those words stay
    // as they were.
    if (a >= 0x80000001 && a <= 0x8000ffff)
        cpuid(0x80000001, 0, &a, &b, &c.flags[WORD_EXT1_ECX], &c.flags[WORD_EXT1_EDX]);
}

int cpu_requirements_check(int* level_out, int* required_out, const uint32_t** missing_out) {
    setup_cpu_feature_record& c = setup_cpu_record;
    for (unsigned i = 0; i < SETUP_CPU_WORDS; ++i) c.flags[i] = 0;
    c.level = 3;
    if (eflags_bit_toggles(EFLAGS_AC)) c.level = 4;
    read_cpu_features();
    uint32_t err = find_missing_features();
    // Long mode overrides the family number as the level; c.family still holds the family.
    if (c.flags[WORD_EXT1_EDX] & LM_BIT) c.level = 64;

    // Fix-ups are considered only if word 0 alone is short; a gap in another word makes err differ
    // from 1.
    if (err == 0x01) {
        const uint32_t m = missing_feature_words[0];
        if (!(m & ~F_SSE_SSE2) && vendor_is("AuthenticAMD")) {
            // The SSE-disable bit; the reader runs once, so the repeat uses
            // the words read above.
            const uint64_t v = setup_arch::rdmsr(0xc0010015);
            setup_arch::wrmsr(0xc0010015, v & ~uint64_t(1u << 15));
            err = find_missing_features();
        } else if (!(m & ~F_CX8) && vendor_is("CentaurHauls") && c.model >= 6) {
            const uint64_t v = setup_arch::rdmsr(0x1107);
            setup_arch::wrmsr(0x1107, v | 0x82);
            // No CPUID read follows this MSR write, so the record is updated by hand before the
            // comparison is repeated.
            c.flags[0] |= F_CX8;
            err = find_missing_features();
        } else if (!(m & ~F_CX8) && vendor_is("GenuineTMx86")) {
            const uint64_t kept = setup_arch::rdmsr(0x80860004);
            // The low half is all ones only while leaf 1 is read again; afterwards the saved value
            // goes back, so just the recorded flags stay changed.
            setup_arch::wrmsr(0x80860004, (kept & 0xffffffff00000000ull) | 0xffffffffu);
            uint32_t a, b, cx;
            cpuid(1, 0, &a, &b, &cx, &c.flags[0]);
            setup_arch::wrmsr(0x80860004, kept);
            err = find_missing_features();
        } else if (!(m & ~F_PAE) && vendor_is("GenuineIntel") && c.level == 6 && (c.model == 9 || c.model == 13)) {
            if (forcepae_requested()) {
                setup_puts("WARNING: Forcing PAE in CPU flags\n");
                c.flags[0] |= F_PAE;
                err = find_missing_features();
            } else {
                setup_puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
            }
        }
    }
    if (level_out) *level_out = c.level;
    if (required_out) *required_out = REQUIRED_CPU_LEVEL;
    if (missing_out) *missing_out = err ? missing_feature_words : nullptr;
    return (c.level < REQUIRED_CPU_LEVEL || err) ? -1 : 0;
}

bool report_cpu_requirements() {
    int level, required;
    const uint32_t* missing;
    if (cpu_requirements_check(&level, &required, &missing) == 0) return true;
    // A level that is too low is reported alone, without the feature list.
    if (level < required) {
        setup_printf("This kernel requires an %s CPU, ", cpu_name(required));
        setup_printf("but only detected an %s CPU.\n", cpu_name(level));
    } else if (missing != nullptr) {
        setup_puts("This kernel requires the following features not present on the CPU:\n");
        const uint8_t* entry = feature_name_table;
        for (unsigned i = 0; i < SETUP_CPU_WORDS; ++i) {
            for (unsigned j = 0; j < 32; ++j) {
                if (!(missing[i] & (1u << j))) continue;
                // Walk the table up to (i, j): a single step per item would
                // leave it behind after a gap and lose the names that follow.
                while (entry[0] < i || (entry[0] == i && entry[1] < j)) {
                    entry += 2;
                    while (*entry++ != 0) {}
                }
                // The walk stops at the first entry not below (i, j). For missing bit 0:4 it stops
                // at "msr" (0, 5), so "0:4" is printed and the entry remains available for bit 5.
                if (entry[0] == i && entry[1] == j && entry[2] != 0)
                    setup_printf("%s ", reinterpret_cast<const char*>(entry + 2));
                else
                    setup_printf("%d:%d ", i, j);
            }
        }
        setup_puts("\n");
    }
    return false;
}
