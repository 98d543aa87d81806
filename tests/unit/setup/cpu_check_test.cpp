// The CPU check: level and feature requirements, vendor fix-ups, messages.
#include "setup_test.h"

namespace {

// The second mask already holds the bits of the first, so the result is 0x178bfbff. Tests take
// features away with ALL & ~X; a bit added to the requirements has to be in here too, or the rows
// that expect a boot start failing.
constexpr uint32_t ALL = 0x07008169 | 0x178bfbff;  // required leaf-1 EDX bits and the usual others
// Long mode is reported in EDX of leaf 0x80000001, not leaf 1, so this goes in set_cpu's last
// argument and is not part of ALL.
constexpr uint32_t LM = 1u << 29;
constexpr uint32_t FPU = 1u << 0, PAE = 1u << 6, CX8 = 1u << 8, CMOV = 1u << 15, SSE = 1u << 25, SSE2 = 1u << 26;
// These strings have to stay above the case table: its rows build their text from them during
// dynamic initialisation, which runs in order of definition within one source file.
const std::string I686 = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n";
const std::string NEED_FEATURES = "This kernel requires the following features not present on the CPU:\r\n";

// One row: machine alters the freshly reset PC, boots is the expected return value of
// report_cpu_requirements, and text is the entire expected screen, so an extra message fails the
// row as well.
struct cpu_case {
    const char* name;
    std::function<void()> machine;
    const char* cmdline;
    bool boots;
    std::string text;
};

// Passing 0 for ext takes long mode away and makes a 32-bit CPU. The default model 0x55 keeps a
// row clear of model 13, which the forcepae rows ask for explicitly.
void intel(uint32_t edx1, uint32_t ext = LM, uint32_t model = 0x55) { set_cpu("GenuineIntel", 6, model, edx1, ext); }

const cpu_case cases[] = {
    {"complete 64-bit CPU", [] { intel(ALL); }, nullptr, true, ""},
    {"32-bit family 6", [] { intel(ALL, 0); }, nullptr, false,
     "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
    {"32-bit family 15 shown as i686", [] { set_cpu("GenuineIntel", 15, 2, ALL, 0); }, nullptr, false,
     "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
    {"486 without CPUID", [] { pc().has_cpuid = false; }, nullptr, false,
     "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
    {"386: no CPUID, no AC bit", [] { pc().has_cpuid = pc().ac_toggles = false; }, nullptr, false,
     "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n"},
    {"only sse2 missing (Intel)", [] { intel(ALL & ~SSE2); }, nullptr, false, NEED_FEATURES + "sse2 \r\n"},
    {"no fpu and no cmov: names found after gaps in the table", [] { intel(ALL & ~(FPU | CMOV)); }, nullptr, false,
     NEED_FEATURES + "fpu cmov \r\n"},
    {"x87 present without CPUID: only the level is missing",
     [] {
         // Without CPUID the fake drops the ID flag from EFLAGS but still lets AC toggle, which is
         // what separates a 486 from a 386. A status word of 0 is what an x87 present after FNINIT
         // reports.
         pc().has_cpuid = false;
         pc().fpu_status = 0;
     },
     nullptr, false, "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
    {"AMD without SSE: the disable bit is cleared, the check still fails",
     [] {
         // No cpuid_hook is installed, so leaf 1 goes on lacking both bits after the MSR write,
         // and the features must still be reported as missing.
         set_cpu("AuthenticAMD", 15, 5, ALL & ~(SSE | SSE2), LM);
         pc().msrs[0xc0010015] = 0x8001;
     },
     nullptr, false, NEED_FEATURES + "sse sse2 \r\n"},
    {"Centaur model 6 without cx8: enabled through its MSR", [] { set_cpu("CentaurHauls", 6, 6, ALL & ~CX8, LM); },
     nullptr, true, ""},
    {"Centaur model 5 without cx8", [] { set_cpu("CentaurHauls", 6, 5, ALL & ~CX8, LM); }, nullptr, false,
     NEED_FEATURES + "cx8 \r\n"},
    {"Transmeta without cx8: leaf 1 read with the feature mask opened",
     [] {
         set_cpu("GenuineTMx86", 6, 4, ALL & ~CX8, LM);
         pc().msrs[0x80860004] = 0x1234567800abcdefull;
         // Models a CPU whose leaf 1 is masked by an MSR: cx8 shows up only while the low half of
         // the MSR is all ones. The row boots only if leaf 1 is read between opening the mask and
         // restoring it.
         pc().cpuid_hook = [](uint32_t leaf, cpuid_regs& r) {
             if (leaf == 1 && uint32_t(pc().msrs[0x80860004]) == 0xffffffff) r.edx |= CX8;
         };
     },
     nullptr, true, ""},
    // The PAE fix-up wants level 6 and gaps in word 0 only: a 32-bit CPU
    // also lacks lm (word 1), a 64-bit one has level 64.
    {"Pentium M without pae", [] { intel(ALL & ~PAE, 0, 13); }, "forcepae", false, I686},
    {"64-bit model 13 without pae", [] { intel(ALL & ~PAE, LM, 13); }, "forcepae", false, NEED_FEATURES + "pae \r\n"},
    {"pae and sse2 missing: no fix-up applies to both", [] { intel(ALL & ~(PAE | SSE2), LM, 13); }, "forcepae", false,
     NEED_FEATURES + "pae sse2 \r\n"},
};

class cpu_check : public setup_test {};

TEST_F(cpu_check, cases) {
    for (const cpu_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's SetUp is run again for each row, so that leaves, MSRs and hooks set by one
        // row do not reach the next.
        SetUp();
        c.machine();
        // Rows with a null cmdline still get one: forcepae is placed at 0x100000 instead of
        // 0x20000, and their expected results have to hold with it there.
        if (c.cmdline)
            set_cmdline(0x20000, c.cmdline);
        else
            set_cmdline(0x100000, "forcepae");
        EXPECT_EQ(report_cpu_requirements(), c.boots);
        EXPECT_EQ(pc().screen, c.text);
    }
}

// Compares the complete list of MSR writes, so a needless or repeated write fails just like a
// wrong value.
TEST_F(cpu_check, vendor_fixups_write_their_msrs) {
    set_cpu("AuthenticAMD", 15, 5, ALL & ~SSE2, LM);
    // Only bit 15 may change: 0x8001 becomes 0x0001. The return value is ignored because the
    // fake's leaf 1 still lacks sse2 afterwards.
    pc().msrs[0xc0010015] = 0x8001;
    (void)report_cpu_requirements();
    EXPECT_EQ(pc().msr_writes, (std::vector<std::pair<uint32_t, uint64_t>>{{0xc0010015, 0x0001}}));

    SetUp();
    set_cpu("CentaurHauls", 6, 7, ALL & ~CX8, LM);
    // Bits 1 and 7 are added and the bit already there is kept: 0x100 | 0x82 = 0x182. The fake's
    // leaf 1 does not gain cx8 from this write, yet the check has to pass.
    pc().msrs[0x1107] = 0x100;
    EXPECT_TRUE(report_cpu_requirements());
    EXPECT_EQ(pc().msr_writes, (std::vector<std::pair<uint32_t, uint64_t>>{{0x1107, 0x182}}));

    SetUp();
    set_cpu("GenuineTMx86", 6, 4, ALL & ~CX8, LM);
    // The upper half must survive both writes; only the low 32 bits are opened. With no hook here
    // the leaf stays without cx8, hence the ignored result.
    pc().msrs[0x80860004] = 0x1234567800abcdefull;
    (void)report_cpu_requirements();
    // opened for the read, then the kept value back
    EXPECT_EQ(pc().msr_writes, (std::vector<std::pair<uint32_t, uint64_t>>{{0x80860004, 0x12345678ffffffffull},
                                                                           {0x80860004, 0x1234567800abcdefull}}));
}

// Gives each ECX word its own value, so that a leaf stored in the wrong element of flags shows up:
// leaf 1 belongs in word 4, leaf 7 in word 16 and leaf 0x80000001 in word 6.
TEST_F(cpu_check, cpuid_fields_and_x87_state) {
    // Model 0x9e needs both model fields: set_cpu encodes it as EAX 0x906e0, and the stage has to
    // join 9 and 0xe again.
    set_cpu("GenuineIntel", 6, 0x9e, ALL, LM);
    pc().leaves[1].ecx = 0x80000001;
    pc().leaves[7].ecx = 0x40;
    pc().leaves[0x80000001].ecx = 0x121;
    pc().cr0 = 0x1c;  // EM and TS set
    EXPECT_TRUE(report_cpu_requirements());
    const setup_cpu_feature_record& r = setup_cpu_record;
    EXPECT_EQ(r.level, 64);
    EXPECT_EQ(r.family, 6);
    EXPECT_EQ(r.model, 0x9e);
    EXPECT_EQ(r.flags[4], 0x80000001u);
    EXPECT_EQ(r.flags[16], 0x40u);
    EXPECT_EQ(r.flags[6], 0x121u);
    // The vendor is twelve bytes without a terminator, so the length is passed explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.vendor), 12), "GenuineIntel");
    // 0x1c less EM (4) and TS (8) leaves 0x10; the remaining bit must not be touched.
    EXPECT_EQ(pc().cr0, 0x10u);
    // A highest extended leaf out of range leaves words 1 and 6 empty.
    SetUp();
    set_cpu("GenuineIntel", 6, 0x9e, ALL, LM);
    // Leaf 0x80000001 still carries LM here, but with an implausible maximum it must not be read.
    // The level then falls back to the family, 6, and the CPU is refused.
    pc().leaves[0x80000000].eax = 0x90000000;
    EXPECT_FALSE(report_cpu_requirements());
    EXPECT_EQ(setup_cpu_record.level, 6);
}

}  // namespace
