/*
 * Checks how guest memory is either marked in a firmware table's bitmap or accepted at once, and
 * how marked units are accepted later on demand. The bitmap helpers run against a slow
 * bool-per-bit model; the table code runs on fake physical memory, with a fake platform recording
 * accept calls. The fixture resets the boot globals, which would otherwise carry over between
 * tests, and presents a TDX guest. Tests point boot::unaccepted_table at a placed table, directly
 * or through find_unaccepted_table, then compare the recorded calls and the bitmap left behind.
 * Fatal errors arrive as the exception fake::halted.
 */
#include "decompressor/mm/unaccepted.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_accept.h"
#include "firmware_fixture.h"
#include "guarded_buffer.h"

namespace {

using fake::accept_call;
using fake::accept_platform;

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t UNIT = 2 * MiB;

// Values are compared as text so that a failed check shows addresses and bitmaps in hexadecimal.
// The longest result, "0x" and 16 digits, needs 19 bytes with its terminator; zero comes out as
// plain "0".
std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return text;
}

// A reference bitmap: one bool per bit.
std::vector<bool> bits_of(const uint64_t* words, size_t nbits) {
    std::vector<bool> out(nbits);
    // Bits count from the lowest end of each word: bit 70 is bit 6 of word 1.
    for (size_t i = 0; i < nbits; ++i) out[i] = (words[i / 64] >> (i % 64)) & 1;
    return out;
}

// The i + 1 keeps word 0 from being a product with zero, and i % 48 keeps the 16-bit mask inside
// the word at its largest shift, 47.
uint64_t pattern_word(size_t i) { return 0x9e3779b97f4a7c15ull * (i + 1) ^ (0xf0f0ull << (i % 48)); }

TEST(UnacceptedBitmap, SetAndClearRangesMatchReference) {
    constexpr size_t WORDS = 4;
    constexpr uint32_t NBITS = WORDS * 64;
    for (const bool set : {true, false}) {
        // start runs up to NBITS itself, where just the empty range fits. Four words allow ranges
        // inside one word, across a boundary and over whole words in the middle.
        for (uint32_t start = 0; start <= NBITS; ++start) {
            for (uint32_t count = 0; start + count <= NBITS; ++count) {
                // Only the words the range touches exist, guard page after.
                const size_t words = count == 0 ? 1 : (start + count + 63) / 64;
                test::guarded_buffer buffer(words * 8);
                auto* bitmap = reinterpret_cast<uint64_t*>(buffer.data());
                // A mix of ones and zeros exposes bits changed outside the range in both modes; on
                // an all-zero bitmap a stray clear would go unseen.
                for (size_t i = 0; i < words; ++i) bitmap[i] = pattern_word(i);
                std::vector<bool> expected = bits_of(bitmap, words * 64);
                // An empty range at start 256 has one word of bits here, but the loop body is then
                // not entered, so the index stays in bounds.
                for (uint32_t b = start; b < start + count; ++b) expected[b] = set;
                if (set)
                    boot::bitmap_set_range(bitmap, start, count);
                else
                    boot::bitmap_clear_range(bitmap, start, count);
                ASSERT_EQ(bits_of(bitmap, words * 64), expected)
                    << (set ? "set" : "clear") << " start " << start << " count " << count;
            }
        }
    }
}

TEST(UnacceptedBitmap, SetRangeAcrossAWordBoundary) {
    uint64_t bitmap[2] = {0, 0};
    // Bits 60 to 63 fill the top of word 0, and the other six, 64 to 69, become 0x3f in word 1.
    boot::bitmap_set_range(bitmap, 60, 10);
    EXPECT_EQ(hex(bitmap[0]), hex(0xf000000000000000ull));
    EXPECT_EQ(hex(bitmap[1]), hex(0x3f));
    boot::bitmap_set_range(bitmap, 3, 0);
    EXPECT_EQ(hex(bitmap[0]), hex(0xf000000000000000ull));
}

TEST(UnacceptedBitmap, NextSetAndNextClearMatchReference) {
    // The third pattern sets bits 63 and 192, the last place of one word and the first of another;
    // the last pattern sets just bit 79.
    const std::vector<std::vector<uint64_t>> patterns = {
        {0, 0, 0, 0},          {~0ull, ~0ull, ~0ull, ~0ull},
        {1ull << 63, 0, 0, 1}, {pattern_word(0), pattern_word(1), pattern_word(2), pattern_word(3)},
        {0, 0x8000, 0, 0},
    };
    for (size_t p = 0; p < patterns.size(); ++p) {
        for (uint64_t size = 0; size <= 256; ++size) {
            // The bitmap holds only the words with bits below size.
            const size_t words = size == 0 ? 1 : (size + 63) / 64;
            test::guarded_buffer buffer(words * 8);
            auto* bitmap = reinterpret_cast<uint64_t*>(buffer.data());
            // Bits at or past size keep their pattern value in the last word, so a search has to
            // cut them off: with bit 79 set and size 70, the answer is 70, not 79.
            std::memcpy(bitmap, patterns[p].data(), words * 8);
            const std::vector<bool> ref = bits_of(bitmap, size);
            for (uint64_t offset = 0; offset <= size + 2; ++offset) {
                // size means "nothing found". A real hit is below size, so the two cannot be
                // confused, and the comparison with size keeps the first hit. An offset past the
                // end also gives size, not the offset.
                uint64_t want_set = size, want_clear = size;
                for (uint64_t i = offset; i < size; ++i) {
                    if (ref[i] && want_set == size) want_set = i;
                    if (!ref[i] && want_clear == size) want_clear = i;
                }
                ASSERT_EQ(boot::bitmap_next_set(bitmap, size, offset), want_set)
                    << "pattern " << p << " size " << size << " offset " << offset;
                ASSERT_EQ(boot::bitmap_next_clear(bitmap, size, offset), want_clear)
                    << "pattern " << p << " size " << size << " offset " << offset;
            }
        }
    }
    // At or past size nothing is read.
    EXPECT_EQ(boot::bitmap_next_set(nullptr, 10, 10), 10u);
    EXPECT_EQ(boot::bitmap_next_clear(nullptr, 10, 11), 10u);
}

// A table at TABLE_AT with unit 2 MiB from 16 MiB; one 8-byte bitmap word
// covers 64 units, up to 144 MiB.
constexpr uint64_t TABLE_AT = 0x7f000000;
constexpr uint64_t BASE = 16 * MiB;
constexpr uint64_t COVERAGE_END = BASE + 64 * UNIT;

struct UnacceptedMemory : testing::Test {
    void SetUp() override {
        fake::reset_accept();
        boot::unaccepted_table = 0;
        // The platform probe is cached across calls, so a test that wants a fresh probe has to
        // clear this flag first.
        boot::accept_platform_probed = 0;
        boot::accept_platform_is_tdx = 0;
        boot::sev_status = 0;
        tdx_guest();
    }
    void TearDown() override {
        boot::unaccepted_table = 0;
        boot::sev_status = 0;
        fake::reset_accept();
    }

    static void tdx_guest() {
        // "IntelTDX    " in EBX, EDX, ECX.
        uint32_t r[3];
        std::memcpy(r, "IntelTDX    ", 12);
        // The list is in the order EAX, EBX, ECX, EDX. The text splits into "Inte", "lTDX" and
        // four spaces, and its middle part belongs in EDX, so r[1] comes last.
        fake::set_cpuid(0x21, 0, {0, r[0], r[2], r[1]});
    }

    // Places the table and its bitmap; returns the bitmap's words.
    uint64_t* place_table(uint32_t unit = UNIT, uint64_t base = BASE, uint64_t bitmap_bytes = 8, uint32_t version = 1) {
        // The region has to span header and bitmap. Callers count on the bitmap reading as zero at
        // first: MarkRange compares it without writing it. The global table address is left alone,
        // so a test has to set it or run the lookup.
        fake::phys_region(TABLE_AT, sizeof(boot::efi_unaccepted_memory) + bitmap_bytes);
        fake::phys_store(TABLE_AT, boot::efi_unaccepted_memory{version, unit, base, bitmap_bytes});
        // Two 32-bit and two 64-bit header fields come before the bitmap, hence offset 24.
        return reinterpret_cast<uint64_t*>(fake::phys_bytes(TABLE_AT + 24, bitmap_bytes));
    }

    test::firmware fw;
};

// One marking request with its two outcomes: the ranges handed to the platform at once, and the
// bitmap word, where bit n stands for the 2 MiB from 16 MiB + n * 2 MiB.
struct mark_case {
    const char* what;
    uint64_t start;
    uint64_t end;
    std::vector<std::pair<uint64_t, uint64_t>> accepted;  // in order
    uint64_t bitmap;
};

// Leaves out the platform, so tests comparing this text check addresses and call order;
// PlatformDispatch compares the calls themselves.
std::string shown(const std::vector<accept_call>& calls) {
    std::string s;
    for (const auto& c : calls) s += "[" + hex(c.start) + ", " + hex(c.end) + ") ";
    return s;
}

std::string shown(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    std::string s;
    for (const auto& r : ranges) s += "[" + hex(r.first) + ", " + hex(r.second) + ") ";
    return s;
}

// Ranges shorter than two units are accepted whole, even with a full unit inside. Longer ones are
// trimmed to unit edges and to the coverage; the trimmed parts are accepted and the rest is
// marked. For 17 to 25 MiB, 17 to 18 and 24 to 25 are accepted, and units 1 to 3 give 0xe.
TEST_F(UnacceptedMemory, MarkRange) {
    // In the row from 140 to 150 MiB the first unit is (140 - 16) / 2 = 62, so bits 62 and 63 are
    // set and the memory from 144 MiB on is accepted.
    const mark_case cases[] = {
        {"5 MiB from a unit boundary", 16 * MiB, 21 * MiB, {{20 * MiB, 21 * MiB}}, 0x3},
        {"shorter than two units holding a whole unit",
         18 * MiB,
         21 * MiB + MiB / 2,
         {{18 * MiB, 21 * MiB + MiB / 2}},
         0},
        {"exactly two units", 20 * MiB, 24 * MiB, {}, 0xc},
        {"both ends unaligned: head, then tail", 17 * MiB, 25 * MiB, {{17 * MiB, 18 * MiB}, {24 * MiB, 25 * MiB}}, 0xe},
        {"starts below the base", 10 * MiB, 22 * MiB, {{10 * MiB, 16 * MiB}}, 0x7},
        {"ends below the base after trimming", 8 * MiB, 14 * MiB, {{8 * MiB, 14 * MiB}}, 0},
        {"ends at the base", 8 * MiB, 16 * MiB, {{8 * MiB, 16 * MiB}}, 0},
        {"runs past the coverage end", 140 * MiB, 150 * MiB, {{144 * MiB, 150 * MiB}}, 0xc000000000000000ull},
        {"wholly beyond the coverage", 150 * MiB, 160 * MiB, {{150 * MiB, 160 * MiB}}, 0},
        {"below, inside and beyond", 12 * MiB, 148 * MiB, {{12 * MiB, 16 * MiB}, {144 * MiB, 148 * MiB}}, ~0ull},
        {"empty", 20 * MiB, 20 * MiB, {}, 0},
    };
    for (const auto& c : cases) {
        fake::reset_phys();
        fake::reset_accept();
        uint64_t* bitmap = place_table();
        boot::unaccepted_table = TABLE_AT;
        boot::unaccepted_mark_range(c.start, c.end);
        EXPECT_EQ(shown(fake::accept_calls()), shown(c.accepted)) << c.what;
        EXPECT_EQ(hex(*bitmap), hex(c.bitmap)) << c.what;
    }
}

// Without a table whose units can be marked, the whole range has to be accepted right away: memory
// neither accepted nor marked would not be picked up by later acceptance on demand.
TEST_F(UnacceptedMemory, MarkWithoutUsableTableAcceptsAtOnce) {
    struct table_case {
        const char* what;
        bool placed;
        uint32_t unit;
        uint64_t base;
    };
    const table_case cases[] = {
        {"no table", false, 0, BASE},
        {"unit size 0", true, 0, BASE},
        {"unit size not a power of two", true, 3 * MiB, BASE},
        {"base not a multiple of the unit", true, UNIT, BASE + 4096},
    };
    for (const auto& c : cases) {
        fake::reset_phys();
        fake::reset_accept();
        boot::unaccepted_table = 0;
        uint64_t* bitmap = nullptr;
        if (c.placed) {
            bitmap = place_table(c.unit, c.base);
            boot::unaccepted_table = TABLE_AT;
        }
        // Marking takes a start and an end, while acceptance on demand takes a start and a size;
        // 40 MiB here and 20 MiB below name the same range.
        boot::unaccepted_mark_range(20 * MiB, 40 * MiB);
        EXPECT_EQ(shown(fake::accept_calls()), shown({{20 * MiB, 40 * MiB}})) << c.what;
        if (bitmap != nullptr) {
            EXPECT_EQ(*bitmap, 0u) << c.what;
        }
        // Nothing is marked, so acceptance on demand has nothing to do.
        fake::reset_accept();
        boot::unaccepted_accept_range(20 * MiB, 20 * MiB);
        EXPECT_TRUE(fake::accept_calls().empty()) << c.what;
    }
}

// A bitmap naming units past 2^64 still serves the units below the top,
// except the last one, whose end 2^64 no range can name.
TEST_F(UnacceptedMemory, TableReachingPastTheTopServesTheUnitsBelowIt) {
    // The unsigned subtraction wraps, so the base is 2^64 - 8 MiB. Units 0 to 3 reach the top, and
    // the other 60 bits name units beyond it.
    uint64_t* bitmap = place_table(UNIT, 0 - 8 * MiB);
    boot::unaccepted_table = TABLE_AT;
    // The end UINT64_MAX lies inside unit 3, so that unit is not whole and goes to the platform as
    // the tail. Units 0 to 2 are marked, giving 0x7.
    boot::unaccepted_mark_range(0 - 8 * MiB, UINT64_MAX);
    EXPECT_EQ(shown(fake::accept_calls()), shown({{0 - UNIT, UINT64_MAX}}));
    EXPECT_EQ(hex(*bitmap), hex(0x7));

    fake::reset_accept();
    // Start plus size is UINT64_MAX, the highest end that does not wrap.
    boot::unaccepted_accept_range(0 - 8 * MiB, 8 * MiB - 1);
    EXPECT_EQ(shown(fake::accept_calls()), shown({{0 - 8 * MiB, 0 - UNIT}}));
    EXPECT_EQ(*bitmap, 0u);
}

TEST_F(UnacceptedMemory, AcceptRangeRunByRun) {
    uint64_t* bitmap = place_table();
    boot::unaccepted_table = TABLE_AT;
    *bitmap = 0b1'0011'1000;  // units 3 to 5 and 8
    // Adjacent marked units go out as one call: bits 3 to 5 become 22 to 28 MiB, and bit 8 becomes
    // 32 to 34 MiB.
    boot::unaccepted_accept_range(BASE, 64 * UNIT);
    EXPECT_EQ(shown(fake::accept_calls()),
              shown({{BASE + 3 * UNIT, BASE + 6 * UNIT}, {BASE + 8 * UNIT, BASE + 9 * UNIT}}));
    EXPECT_EQ(*bitmap, 0u);

    fake::reset_accept();
    // The first pass cleared the bits, which keeps a repeated request from accepting the same
    // memory twice.
    boot::unaccepted_accept_range(BASE, 64 * UNIT);
    EXPECT_TRUE(fake::accept_calls().empty()) << "already accepted units were accepted again";
}

// A request is widened to unit edges, where marking trims inwards, and is then cut to the units
// the bitmap covers. Ten bytes inside unit 1 accept 18 to 20 MiB and clear bit 1.
TEST_F(UnacceptedMemory, AcceptRangeTakesWholeUnitsInsideTheCoverage) {
    struct accept_case {
        const char* what;
        uint64_t start;
        uint64_t size;
        std::vector<std::pair<uint64_t, uint64_t>> accepted;
        uint64_t left;
    };
    const uint64_t all = ~0ull;
    // In the last row start plus size wraps to one byte below the start. The expected result
    // treats the request as running to the end of the coverage, so unit 63 is accepted and all >>
    // 1 remains.
    const accept_case cases[] = {
        {"part of one unit", BASE + UNIT + 1, 10, {{BASE + UNIT, BASE + 2 * UNIT}}, all & ~0x2ull},
        {"across a unit edge", BASE + UNIT - 1, 2, {{BASE, BASE + 2 * UNIT}}, all & ~0x3ull},
        {"from below the base", 0, BASE + UNIT, {{BASE, BASE + UNIT}}, all & ~0x1ull},
        {"wholly below the base", 0, BASE - 1, {}, all},
        {"ends at the base", 0, BASE, {}, all},
        {"past the coverage end", COVERAGE_END - UNIT, 100 * UNIT, {{COVERAGE_END - UNIT, COVERAGE_END}}, all >> 1},
        {"beyond the coverage", COVERAGE_END, UNIT, {}, all},
        {"size wrapping past 2^64", COVERAGE_END - UNIT, UINT64_MAX, {{COVERAGE_END - UNIT, COVERAGE_END}}, all >> 1},
    };
    for (const auto& c : cases) {
        fake::reset_phys();
        fake::reset_accept();
        uint64_t* bitmap = place_table();
        boot::unaccepted_table = TABLE_AT;
        *bitmap = all;
        boot::unaccepted_accept_range(c.start, c.size);
        EXPECT_EQ(shown(fake::accept_calls()), shown(c.accepted)) << c.what;
        EXPECT_EQ(hex(*bitmap), hex(c.left)) << c.what;
    }
}

TEST_F(UnacceptedMemory, PlatformDispatch) {
    // TDX, found once: a later change of CPUID is not looked at.
    boot::accept_range_by_platform(0x100000, 0x200000);
    fake::reset_arch();
    boot::accept_range_by_platform(0x300000, 0x400000);
    EXPECT_EQ(fake::accept_calls(), (std::vector<accept_call>{{accept_platform::tdx, 0x100000, 0x200000},
                                                              {accept_platform::tdx, 0x300000, 0x400000}}));

    // SEV-SNP when the CPU is no TDX guest.
    fake::reset_accept();
    // With the flag still set, the cached TDX answer would be used again. accept_platform_is_tdx
    // is not reset here, so the last check depends on the new probe writing it.
    boot::accept_platform_probed = 0;
    boot::sev_status = 0x7;  // SEV, SEV-ES, SEV-SNP
    boot::accept_range_by_platform(0x100000, 0x200000);
    EXPECT_EQ(fake::accept_calls(), (std::vector<accept_call>{{accept_platform::snp, 0x100000, 0x200000}}));
    EXPECT_EQ(boot::accept_platform_is_tdx, 0);
}

TEST_F(UnacceptedMemory, PlatformFailuresHalt) {
    fake::set_tdx_accept_result(false);
    EXPECT_THROW(boot::accept_range_by_platform(0x100000, 0x200000), fake::halted);
    EXPECT_EQ(fake::console_text(), "\n\nTDX: Failed to accept memory\n\n -- System halted");

    fake::reset_arch();
    fake::console_reset();
    // The first half already probed and cached TDX; the flag has to go back to 0 for CPUID and
    // sev_status to be looked at again.
    boot::accept_platform_probed = 0;
    boot::sev_status = 0x3;  // SEV-ES without SNP
    EXPECT_THROW(boot::accept_range_by_platform(0x100000, 0x200000), fake::halted);
    // This message ends in a newline of its own, hence three newlines before the halt line where
    // the TDX message has two.
    EXPECT_EQ(fake::console_text(), "\n\nCannot accept memory: unknown platform\n\n\n -- System halted");
}

struct lookup_case {
    const char* what;
    const char* signature;
    bool systab;
    bool listed;
    uint32_t version;
    uint32_t unit;
    bool found;
    const char* console;
};

TEST_F(UnacceptedMemory, FindTable) {
    // A 3 MiB unit is found here although marking refuses to use it, because acceptance on demand
    // can still count such units. A unit of 0 leaves nothing to count with and is treated as no
    // table.
    const lookup_case cases[] = {
        {"listed version-1 table", "EL64", true, true, 1, UNIT, true, ""},
        {"32-bit firmware", "EL32", true, true, 1, UNIT, true, ""},
        {"no UEFI firmware", "EL00", true, true, 1, UNIT, false, ""},
        {"not listed", "EL64", true, false, 1, UNIT, false, ""},
        {"tables not located", "EL64", false, true, 1, UNIT, false, "\n\nEFI config table not found.\n\n"},
        {"unit size 0 is no table", "EL64", true, true, 1, 0, false, ""},
        {"unit size not a power of two", "EL64", true, true, 1, 3 * MiB, true, ""},
    };
    for (const auto& c : cases) {
        fake::reset_phys();
        fake::console_reset();
        boot::unaccepted_table = 0;
        place_table(c.unit);
        // An unrelated entry comes first, so the lookup has to match the GUID and cannot just take
        // the first entry.
        std::vector<test::config_entry> entries = {{test::HOB_LIST_GUID, 0x7fb4d018}};
        if (c.listed) entries.push_back({boot::unaccepted_memory_table_guid, TABLE_AT});
        // "EL00" gets the 64-bit tables too, with the entry listed, so the signature alone has to
        // make that lookup fail.
        if (std::strcmp(c.signature, "EL32") == 0)
            fw.place_efi32(0x3f8e0000, 0x3f8e1000, entries);
        else
            fw.place_efi64(0x7f9ee018, 0x7f9ee818, entries);
        fw.set_efi(c.signature, c.systab ? efi_systab_address(&fw.bp) : 0);
        EXPECT_EQ(boot::find_unaccepted_table(), c.found) << c.what;
        EXPECT_EQ(boot::unaccepted_table, c.found ? TABLE_AT : 0) << c.what;
        EXPECT_EQ(fake::console_text(), c.console) << c.what;
    }
}

// The extraction driver's path: a table whose unit is not a power of two,
// or whose base is not a multiple of its unit, still has the marked units
// overlapping the request accepted, counted from its base.
TEST_F(UnacceptedMemory, OnDemandAcceptanceWithUnusualUnitsAndBases) {
    struct unusual_case {
        const char* what;
        uint32_t unit;
        uint64_t base;
        uint64_t marked;
        uint64_t start, size;
        std::vector<std::pair<uint64_t, uint64_t>> accepted;
        uint64_t left;
    };
    // In the first row units start at 16, 19 and 22 MiB. The request from 20 to 24 MiB touches
    // units 1 and 2, so 19 to 25 MiB is accepted and bit 0 stays. In the last row unit 1 overlaps
    // the request but is not marked, so it is passed over.
    const unusual_case cases[] = {
        {"3 MiB units", 3 * MiB, BASE, 0b0111, 20 * MiB, 4 * MiB, {{19 * MiB, 25 * MiB}}, 0b0001},
        {"2 MiB units from 17 MiB", UNIT, 17 * MiB, 0b1111, 20 * MiB, 2 * MiB, {{19 * MiB, 23 * MiB}}, 0b1001},
        {"2 MiB units from 17 MiB, request from below the base",
         UNIT,
         17 * MiB,
         0b0101,
         16 * MiB,
         4 * MiB,
         {{17 * MiB, 19 * MiB}},
         0b0100},
    };
    for (const auto& c : cases) {
        fake::reset_phys();
        fake::reset_accept();
        boot::unaccepted_table = 0;
        uint64_t* bitmap = place_table(c.unit, c.base);
        *bitmap = c.marked;
        fw.place_efi64(0x7f9ee018, 0x7f9ee818, {{boot::unaccepted_memory_table_guid, TABLE_AT}});
        // Going through the lookup, and not setting the global by hand, shows that the lookup lets
        // these units and bases through.
        ASSERT_TRUE(boot::find_unaccepted_table()) << c.what;
        boot::unaccepted_accept_range(c.start, c.size);
        EXPECT_EQ(shown(fake::accept_calls()), shown(c.accepted)) << c.what;
        EXPECT_EQ(hex(*bitmap), hex(c.left)) << c.what;
    }
}

TEST_F(UnacceptedMemory, FindTableHaltsOnUnknownVersion) {
    place_table(UNIT, BASE, 8, 2);
    fw.place_efi64(0x7f9ee018, 0x7f9ee818, {{boot::unaccepted_memory_table_guid, TABLE_AT}});
    EXPECT_THROW((void)boot::find_unaccepted_table(), fake::halted);
    EXPECT_EQ(fake::console_text(), "\n\nUnknown version of unaccepted memory table\n\n\n -- System halted");
    // The halt has to come before the address is stored, so that a table in an unknown format is
    // not left in the global.
    EXPECT_EQ(boot::unaccepted_table, 0u);
}

}  // namespace
