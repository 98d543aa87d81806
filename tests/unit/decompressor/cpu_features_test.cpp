/*
 * Feeds canned CPUID answers, CR0 values and x87 words into the decompressor's feature detection
 * and checks what ends up in boot::cpu_feature_record. The parameterised cases call
 * cpu_features_load directly and compare the record field by field, while most other tests go
 * through cpu_has_feature, which fills the record on first use and answers from it afterwards. The
 * record and the fakes are global state, so SetUp has to clear them before a new load, and the
 * loop over x87 cases calls it again by hand.
 */
#include "decompressor/lib/cpu_features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>

#include "fake_arch.h"

namespace {

// One CPU as its CPUID leaves describe it, followed by the family, model and flag words the record
// must then hold.
struct cpu_case {
    const char* name;
    uint32_t max_leaf;
    uint32_t leaf1_eax;
    uint32_t max_ext_leaf;
    int32_t family, model;
    // The number is the index into flags: words 0 and 4 come from EDX and ECX of leaf 1, words 1
    // and 6 from EDX and ECX of leaf 0x80000001, and word 16 from ECX of leaf 7.
    uint32_t word0, word1, word4, word6, word16;  // expected flags
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes instead of its name.
void PrintTo(const cpu_case& c, std::ostream* os) { *os << c.name; }

// Serves both TEST_P and TEST_F. The TEST_F bodies must not call GetParam, which is valid only
// inside a parameterised test.
class CpuFeatures : public ::testing::TestWithParam<cpu_case> {
protected:
    void SetUp() override {
        fake::reset_arch();
        fake::set_x87(std::nullopt);
        // Clears the loaded mark together with the flags, otherwise cpu_has_feature would answer
        // from the previous test's CPU.
        boot::cpu_feature_record = {};
    }
    void TearDown() override { fake::set_x87(std::nullopt); }
};

// All five register patterns differ and are non-zero, so two registers swapped on the way into the
// record cannot go unnoticed.
constexpr uint32_t EDX1 = 0x178bfbff, ECX1 = 0x7ed8320b, ECX7 = 0x0040069c;
constexpr uint32_t EDX_EXT = 0x2c100800, ECX_EXT = 0x00000121;

TEST_P(CpuFeatures, RecordTakesEachWordFromItsLeaf) {
    const cpu_case& c = GetParam();
    // "GenuineIntel": EBX "Genu", EDX "ineI", ECX "ntel".
    fake::set_cpuid_leaf(0, {c.max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69});
    fake::set_cpuid_leaf(1, {c.leaf1_eax, 0, ECX1, EDX1});
    fake::set_cpuid(7, 0, {0, 0, ECX7, 0});
    fake::set_cpuid(7, 1, {0, 0, 0xffffffff, 0});  // another subleaf must not be read
    fake::set_cpuid_leaf(0x80000000, {c.max_ext_leaf, 0, 0, 0});
    fake::set_cpuid_leaf(0x80000001, {0, 0, ECX_EXT, EDX_EXT});

    boot::cpu_features_load();
    const boot::cpu_feature_info& r = boot::cpu_feature_record;
    EXPECT_EQ(std::memcmp(r.vendor, "GenuineIntel", 12), 0);
    EXPECT_EQ(r.family, c.family);
    EXPECT_EQ(r.level, c.family);
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.flags[0], c.word0);
    EXPECT_EQ(r.flags[1], c.word1);
    EXPECT_EQ(r.flags[4], c.word4);
    EXPECT_EQ(r.flags[6], c.word6);
    EXPECT_EQ(r.flags[16], c.word16);
    for (unsigned w : {2u, 3u, 5u, 7u, 8u, 15u, 17u, 21u}) EXPECT_EQ(r.flags[w], 0u) << "word " << w;
    EXPECT_EQ(r.loaded, 1);
}

// Leaf 1 EAX holds the model in bits 4-7, the family in bits 8-11 and the extended model in bits
// 16-19. 0x000906ea is thus family 6 with model 0xe and extended model 9, giving 0x9e, whereas
// 0x000905a2 is family 5 and stays at 0xa. With a maximum of 0x10000 the leaf 1 words stay zero
// but word 16 is still filled.
INSTANTIATE_TEST_SUITE_P(
    Cpus, CpuFeatures,
    ::testing::Values(
        cpu_case{"family 6 adds the extended model", 0x16, 0x000906ea, 0x80000008, 6, 0x9e, EDX1, EDX_EXT, ECX1,
                 ECX_EXT, ECX7},
        cpu_case{"family 5 keeps the plain model", 0x16, 0x000905a2, 0x80000008, 5, 0xa, EDX1, EDX_EXT, ECX1, ECX_EXT,
                 ECX7},
        cpu_case{"no leaf 7 below max 7", 0x6, 0x000306a9, 0x80000008, 6, 0x3a, EDX1, EDX_EXT, ECX1, ECX_EXT, 0},
        cpu_case{"max leaf 0 reads no leaf 1", 0, 0x000306a9, 0x80000008, 0, 0, 0, EDX_EXT, 0, ECX_EXT, 0},
        cpu_case{"max leaf beyond 0xffff is bogus", 0x10000, 0x000306a9, 0x80000008, 0, 0, 0, EDX_EXT, 0, ECX_EXT,
                 ECX7},
        cpu_case{"no extended leaf 0x80000001", 0x16, 0x000906ea, 0x80000000, 6, 0x9e, EDX1, 0, ECX1, 0, ECX7},
        cpu_case{"extended maximum out of range", 0x16, 0x000906ea, 0x80010000, 6, 0x9e, EDX1, 0, ECX1, 0, ECX7}));

TEST_F(CpuFeatures, QueryLoadsOnceAndReadsTheBit) {
    fake::set_cpuid_leaf(0, {1, 0, 0, 0});
    fake::set_cpuid_leaf(1, {0x600, 0, 1u << 30, 1u << 4});
    // A feature number is word * 32 + bit, so bit 30 of leaf 1 ECX, stored in word 4, is feature
    // 158.
    EXPECT_TRUE(boot::cpu_has_feature(boot::X86_FEATURE_RDRAND));
    EXPECT_TRUE(boot::cpu_has_feature(boot::X86_FEATURE_TSC));
    EXPECT_FALSE(boot::cpu_has_feature(boot::X86_FEATURE_FPU));
    EXPECT_FALSE(boot::cpu_has_feature(5));
    // The record is filled once: later CPUID answers are not seen.
    fake::set_cpuid_leaf(1, {0x600, 0, 0, 0});
    EXPECT_TRUE(boot::cpu_has_feature(boot::X86_FEATURE_RDRAND));
    // 22 * 32 is bit 0 of word 22; such a number must give false rather than index past the flags
    // array.
    EXPECT_FALSE(boot::cpu_has_feature(22 * 32)) << "beyond the record";
}

// What FNINIT leaves in the status and control words decides the x87 bit
// of a CPU without CPUID; CR0.EM and CR0.TS are cleared first, and only
// when set.
TEST_F(CpuFeatures, X87ProbeOnACpuWithoutCpuid) {
    struct x87_case {
        const char* what;
        uint64_t cr0;
        // Empty when nothing answers the probe.
        std::optional<fake::x87_words> answer;
        bool fpu;
    };
    const uint64_t CR0 = 0x80000011, EM = 1u << 2, TS = 1u << 3;
    // The control words show which bits count: 0x037f and 0x007f differ only in the precision bits
    // 8 and 9 and both pass, while clearing mask bit 0 (0x037e) or setting bit 12 (0x137f) fails.
    const x87_case cases[] = {
        {"an x87 after FNINIT", CR0, fake::x87_words{0, 0x037f}, true},
        {"CR0.EM and CR0.TS set", CR0 | EM | TS, fake::x87_words{0, 0x037f}, true},
        {"CR0.TS set", CR0 | TS, fake::x87_words{0, 0x037f}, true},
        {"precision bits are not looked at", CR0, fake::x87_words{0, 0x007f}, true},
        {"no x87 answers", CR0, std::nullopt, false},
        {"status word not clear", CR0, fake::x87_words{0x0001, 0x037f}, false},
        {"an exception unmasked", CR0, fake::x87_words{0, 0x037e}, false},
        {"infinity control bit set", CR0, fake::x87_words{0, 0x137f}, false},
        {"control word all ones", CR0, fake::x87_words{0, 0xffff}, false},
    };
    for (const x87_case& c : cases) {
        // The record loads only once, so without a reset every later row would repeat the first
        // row's answer.
        SetUp();
        fake::set_cpuid_present(false);
        fake::set_cr(0, c.cr0);
        fake::set_x87(c.answer);
        EXPECT_EQ(boot::cpu_has_feature(boot::X86_FEATURE_FPU), c.fpu) << c.what;
        EXPECT_EQ(fake::x87_probes(), 1u) << c.what;
        EXPECT_EQ(fake::cr(0), c.cr0 & ~(EM | TS)) << c.what;
        const auto& writes = fake::register_writes();
        // One write has to clear both bits when EM and TS are set together.
        EXPECT_EQ(writes.size(), c.cr0 != CR0 ? 1u : 0u) << c.what << ": CR0 written only to clear EM/TS";
        const boot::cpu_feature_info& r = boot::cpu_feature_record;
        EXPECT_EQ(r.flags[0], c.fpu ? 1u : 0u) << c.what;
        EXPECT_EQ(r.family, 0) << c.what;
        // Starts at 1 because word 0 carries the probed x87 bit.
        for (unsigned w = 1; w < boot::CPU_FEATURE_WORDS; ++w) EXPECT_EQ(r.flags[w], 0u) << c.what;
    }
}

// Leaf 1 EDX overwrites the whole of word 0, so its clear bit 0 wins over a successful probe. Only
// when leaf 1 is out of reach does the probed bit survive.
TEST_F(CpuFeatures, CpuidReplacesTheX87ProbeResult) {
    fake::set_x87(fake::x87_words{0, 0x037f});
    fake::set_cpuid_leaf(0, {1, 0, 0, 0});
    fake::set_cpuid_leaf(1, {0x600, 0, 0, 0});
    EXPECT_FALSE(boot::cpu_has_feature(boot::X86_FEATURE_FPU));
    EXPECT_EQ(fake::x87_probes(), 1u) << "the probe runs on every CPU";

    SetUp();
    fake::set_x87(fake::x87_words{0, 0x037f});
    fake::set_cpuid_leaf(0, {0, 0, 0, 0});  // no leaf 1: the probe's bit stays
    EXPECT_TRUE(boot::cpu_has_feature(boot::X86_FEATURE_FPU));
}

TEST_F(CpuFeatures, FastStringCopyFromLeaf7) {
    struct fast_case {
        const char* what;
        uint32_t max_leaf, ebx7, edx7;
        bool fast;
    };
    // The third row sets every bit except the two that matter, which catches a test of the wrong
    // bit or register. The last two rows offer both bits but report a maximum leaf that must keep
    // leaf 7 from being read.
    const fast_case cases[] = {
        {"ERMS (EBX bit 9)", 7, 1u << 9, 0, true},
        {"FSRM (EDX bit 4)", 0xd, 0, 1u << 4, true},
        {"neither: the neighbouring bits do not count", 7, ~(1u << 9), ~(1u << 4), false},
        {"leaf 7 beyond the maximum is not read", 6, 1u << 9, 1u << 4, false},
        {"a bogus maximum", 0x10000, 1u << 9, 1u << 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset_arch();
        fake::set_cpuid_leaf(0, {c.max_leaf, 0, 0, 0});
        fake::set_cpuid(7, 0, {0, c.ebx7, 0, c.edx7});
        EXPECT_EQ(boot::cpu_has_fast_string_copy(), c.fast);
        // The query asks CPUID directly, so it must leave the record unloaded for a later
        // cpu_has_feature to fill.
        EXPECT_FALSE(boot::cpu_feature_record.loaded) << "the record is not filled for this";
    }
}

}  // namespace
