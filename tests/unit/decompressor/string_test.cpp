/*
 * Exercises the string, number-parsing, memory and character-class routines in namespace boot on
 * hand-written tables and, for copies, against the C library working on identical bytes.
 * Table-driven tests loop over rows and attach the failing row's input to the message, so one bad
 * row does not hide the others. The copy tests also observe a side effect: boot::memcpy reports
 * some overlaps on the console, which the fake console captures. That captured text is shared
 * state, so it has to be reset before a copy whose output is inspected.
 */
#include "decompressor/lib/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fake_console.h"

namespace {

using namespace std::string_view_literals;

struct parse_case {
    const char* text;
    // Base 0 lets the parser choose from the prefix: 0x followed by a hex digit gives 16, another
    // leading 0 gives 8, anything else 10.
    unsigned base;
    uint64_t value;
    size_t end;  // offset of the first byte not used
};

TEST(ParseUnsigned, ValueAndEndPosition) {
    const parse_case cases[] = {
        {"0", 0, 0, 1},
        {"123abc", 0, 123, 3},
        {"0x1f", 0, 0x1f, 4},
        {"0X1F", 0, 0x1f, 4},
        {"0x1g", 0, 1, 3},
        {"0xg", 0, 0, 1},  // octal 0, stops at the x
        {"08", 0, 0, 1},   // octal: 8 is not a digit
        {"017", 0, 017, 3},
        {"0xg", 16, 0, 2},  // given base 16 skips the prefix anyway
        {"0x", 16, 0, 2},
        {"ff", 16, 0xff, 2},
        {"FfZ", 16, 0xff, 2},
        {"1012", 2, 5, 3},
        {"zz", 10, 0, 0},
        {"", 0, 0, 0},
        {"-1", 0, 0, 0},
        {"18446744073709551616", 10, 0, 20},  // wraps modulo 2^64
        {"18446744073709551617", 10, 1, 20},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(boot::parse_unsigned(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
        // The end pointer must be set even when no digit is consumed: "zz" in base 10 expects
        // offset 0, so leaving it null would fail here.
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << '"' << c.text << "\" base " << c.base;
    }
    // A null end pointer is accepted by callers that only want the value.
    EXPECT_EQ(boot::parse_unsigned("42", nullptr, 0), 42u);
}

struct strict_case {
    const char* text;
    unsigned base;
    int result;
    uint64_t value;  // meaningful when result is 0
};

// Unlike the plain parser, the strict one must consume the whole text, apart from one leading plus
// and one final newline. It returns -34 when the value exceeds 64 bits and -22 when the text is
// malformed, including when no digits follow the prefix.
TEST(ParseUnsignedStrict, ResultCodesAndValues) {
    const strict_case cases[] = {
        {"18446744073709551615", 0, 0, UINT64_MAX},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"18446744073709551616", 0, -34, 0},
        {"99999999999999999999x", 0, -34, 0},  // overflow beats trailing junk
        {"0x10000000000000000", 0, -34, 0},
        {"12\n", 0, 0, 12},
        {"12\n\n", 0, -22, 0},
        {"12 ", 0, -22, 0},
        {"+0x1f", 0, 0, 31},
        {"-1", 0, -22, 0},
        {"", 0, -22, 0},
        {"+", 0, -22, 0},
        {"++1", 0, -22, 0},
        {"0x", 16, -22, 0},
        {"0xg", 0, -22, 0},  // octal 0 followed by junk
        {"0", 0, 0, 0},
        {"0777", 0, 0, 0777},
        {"1777777777777777777777", 8, 0, UINT64_MAX},
        {"2000000000000000000000", 8, -34, 0},
        {"1111111111111111111111111111111111111111111111111111111111111111", 2, 0, UINT64_MAX},
        {"10000000000000000000000000000000000000000000000000000000000000000", 2, -34, 0},
        {"12a", 10, -22, 0},
    };
    for (const auto& c : cases) {
        // A marker that no row expects as a value, so a write to the output on a failing call is
        // detected.
        constexpr uint64_t untouched = 0x5a5a5a5a5a5a5a5a;
        uint64_t res = untouched;
        std::string shown = c.text;
        // Escapes newlines to keep each failure message on one line. The replacement contains no
        // newline itself, so the search runs out and the loop ends.
        for (size_t p; (p = shown.find('\n')) != std::string::npos;) shown.replace(p, 1, "\\n");
        EXPECT_EQ(boot::parse_unsigned_strict(c.text, c.base, &res), c.result) << '"' << shown << "\" base " << c.base;
        EXPECT_EQ(res, c.result == 0 ? c.value : untouched) << '"' << shown << "\" base " << c.base;
    }
}

struct compare_case {
    std::string_view a, b;  // may hold bytes after a NUL
    // Limits strncmp and mem_differ only; strcmp ignores it, which is why "abc" against "abd" with
    // n 2 still expects -1 from strcmp but 0 from the other two.
    uint64_t n;
    int strcmp_result;
    int strncmp_result;
    int mem_differ_result;
};

// Three return conventions are pinned down: strcmp gives the difference of the first unequal bytes
// (0xff against 0x61 is 158), strncmp reduces that to -1, 0 or 1, and mem_differ only says 0 or 1.
TEST(StringCompare, ResultConventions) {
    const compare_case cases[] = {
        {"a", "b", 1, -1, -1, 1},
        {"b", "a", 1, 1, 1, 1},
        {"\xff", "a", 1, 0xff - 0x61, 1, 1},  // bytes compare unsigned
        {"a", "\xff", 1, 0x61 - 0xff, -1, 1},
        {"abc", "abc", 4, 0, 0, 0},
        {"abc", "abd", 2, 'c' - 'd', 0, 0},
        {"abc", "abd", 3, 'c' - 'd', -1, 1},
        {"ab\0x"sv, "ab\0y"sv, 4, 0, 0, 1},  // string routines stop at the terminator
        {"ab", "abc", 3, -'c', -1, 1},
        {"x", "y", 0, 'x' - 'y', 0, 0},
        {"\x01", "\xfe", 1, 0x01 - 0xfe, -1, 1},  // mem_differ never orders
    };
    for (const auto& c : cases) {
        // Copying into std::string keeps bytes after an embedded NUL and guarantees a terminator
        // behind them.
        const std::string a(c.a), b(c.b);
        const std::string shown =
            testing::PrintToString(a) + " vs " + testing::PrintToString(b) + " n=" + std::to_string(c.n);
        EXPECT_EQ(boot::strcmp(a.c_str(), b.c_str()), c.strcmp_result) << shown;
        EXPECT_EQ(boot::strncmp(a.c_str(), b.c_str(), c.n), c.strncmp_result) << shown;
        // mem_differ does not stop at a terminator, so n may reach at most one byte past the
        // shorter text, its NUL. For "ab" and "abc" that allows 3, comparing NUL with 'c'.
        if (c.n > 0 && c.n <= std::min(a.size(), b.size()) + 1) {
            EXPECT_EQ(boot::mem_differ(a.c_str(), b.c_str(), c.n), c.mem_differ_result) << shown;
        }
    }
}

TEST(StringSearch, EdgeCases) {
    const char empty[] = "";
    // Named arrays give the expected pointers a fixed object to refer to; two equal literals need
    // not share an address.
    const char hay[] = "abcabd";
    EXPECT_EQ(boot::strstr(hay, ""), hay);
    EXPECT_EQ(boot::strstr(empty, ""), empty);
    EXPECT_EQ(boot::strstr(empty, "a"), nullptr);
    EXPECT_EQ(boot::strstr("ab", "abc"), nullptr);
    // The match at offset 0 breaks at 'c', so the search has to resume and find the second "ab".
    EXPECT_EQ(boot::strstr(hay, "abd"), hay + 3);
    EXPECT_EQ(boot::strstr(hay, "bc"), hay + 1);
    EXPECT_EQ(boot::strstr(hay, "abe"), nullptr);

    EXPECT_EQ(boot::strchr(hay, 0), hay + 6);
    EXPECT_EQ(boot::strchr(hay, 'b'), hay + 1);
    EXPECT_EQ(boot::strchr(hay, 'z'), nullptr);
    const char high[] = "a\xe9";
    // Where char is signed the stored byte reads as -23, so the argument 233 matches only if both
    // are compared as the same character type.
    EXPECT_EQ(boot::strchr(high, 0xe9), high + 1);

    EXPECT_EQ(boot::strlen(hay), 6u);
    EXPECT_EQ(boot::strlen(empty), 0u);
    EXPECT_EQ(boot::strnlen(hay, 3), 3u);
    EXPECT_EQ(boot::strnlen(hay, 100), 6u);
    // Without a terminator within max bytes nothing past them is read (ASan).
    std::vector<char> unterminated(4, 'x');
    EXPECT_EQ(boot::strnlen(unterminated.data(), unterminated.size()), 4u);
}

TEST(MemoryCopy, OverlapWarningOnlyWhenDestinationIsHigher) {
    const std::string warning = "\n\nAvoiding potentially unsafe overlapping memcpy()!\n\n";
    const uint8_t initial[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    uint8_t buf[8], ref[8];
    std::memcpy(buf, initial, 8);
    std::memcpy(ref, initial, 8);
    fake::console_reset();
    // Shifting up by one overlaps the source, yet the result must still equal memmove: 1 1 2 3 4 6
    // 7 8. The warning is reported in addition to a correct copy.
    EXPECT_EQ(boot::memcpy(buf + 1, buf, 4), buf + 1);
    std::memmove(ref + 1, ref, 4);
    EXPECT_EQ(fake::console_text(), warning);
    EXPECT_EQ(0, std::memcmp(buf, ref, 8));

    std::memcpy(buf, initial, 8);
    std::memcpy(ref, initial, 8);
    fake::console_reset();
    EXPECT_EQ(boot::memcpy(buf, buf + 1, 4), buf);
    std::memmove(ref, ref + 1, 4);
    EXPECT_EQ(fake::console_text(), "");
    EXPECT_EQ(0, std::memcmp(buf, ref, 8));
}

// Copies between every pair of offsets, overlapping or not, against the C
// library on a copy of the same bytes.
TEST(MemoryCopy, MatchesReferenceOverSizesAndAlignments) {
    // The fixed seed repeats the same bytes on every run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    constexpr size_t span = 96;
    std::vector<uint8_t> buf(span), ref(span), init(span);
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 40}) {
        for (size_t src = 0; src + n <= span && src < 24; ++src) {
            for (size_t dst = 0; dst + n <= span && dst < 24; ++dst) {
                // The whole buffer is refilled and later compared, so stray writes outside the n
                // copied bytes show up too.
                for (auto& b : init) b = static_cast<uint8_t>(rng());
                buf = init;
                ref = init;
                EXPECT_EQ(boot::memmove(buf.data() + dst, buf.data() + src, n), buf.data() + dst);
                std::memmove(ref.data() + dst, ref.data() + src, n);
                ASSERT_EQ(buf, ref) << "memmove n=" << n << " src=" << src << " dst=" << dst;

                buf = init;
                fake::console_reset();
                boot::memcpy(buf.data() + dst, buf.data() + src, n);
                // ref still holds the memmove result, which memcpy must reproduce even for
                // overlapping ranges.
                ASSERT_EQ(buf, ref) << "memcpy n=" << n << " src=" << src << " dst=" << dst;
                const bool warned = !fake::console_text().empty();
                // The order test comes first because the unsigned subtraction would wrap for a
                // lower destination. With n 8 and src 0, dst 7 warns but dst 8 does not, as the
                // ranges merely touch.
                EXPECT_EQ(warned, dst > src && dst - src < n) << "memcpy n=" << n << " src=" << src << " dst=" << dst;
            }
        }
    }
    fake::console_reset();
}

TEST(MemorySet, FillsExactlyNBytes) {
    uint8_t buf[20];
    std::memset(buf, 0xee, sizeof buf);
    // Bytes 3 to 15 become 0xa5, the low byte of 0x1a5; the 0xee bytes on both sides reveal writes
    // out of range.
    EXPECT_EQ(boot::memset(buf + 3, 0x1a5, 13), buf + 3);  // value taken as a byte
    for (size_t i = 0; i < sizeof buf; ++i) EXPECT_EQ(buf[i], i >= 3 && i < 16 ? 0xa5 : 0xee) << "byte " << i;
}

TEST(CharClass, Latin1Table) {
    struct range {
        unsigned lo, hi;
        uint8_t bits;
    };
    const range ranges[] = {
        {0x00, 0x08, 0x08}, {0x0e, 0x1f, 0x08}, {0x7f, 0x7f, 0x08}, {0x09, 0x0d, 0x28}, {0x20, 0x20, 0xa0},
        {0x21, 0x2f, 0x10}, {0x3a, 0x40, 0x10}, {0x5b, 0x60, 0x10}, {0x7b, 0x7e, 0x10}, {0x30, 0x39, 0x04},
        {0x41, 0x46, 0x41}, {0x47, 0x5a, 0x01}, {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02}, {0x80, 0x9f, 0x00},
        {0xa0, 0xa0, 0xa0}, {0xa1, 0xbf, 0x10}, {0xd7, 0xd7, 0x10}, {0xf7, 0xf7, 0x10}, {0xc0, 0xd6, 0x01},
        {0xd8, 0xde, 0x01}, {0xdf, 0xf6, 0x02}, {0xf8, 0xff, 0x02},
    };
    int covered[256] = {};
    for (const auto& r : ranges) {
        // The counter is wider than a byte so that the loop can end when hi is 0xff.
        for (unsigned c = r.lo; c <= r.hi; ++c) {
            ++covered[c];
            EXPECT_EQ(boot::char_class_table[c], r.bits) << "byte 0x" << std::hex << c;
        }
    }
    // Each byte value must belong to exactly one row, so a gap or overlap in the ranges fails
    // instead of leaving an entry unchecked.
    for (unsigned c = 0; c < 256; ++c) EXPECT_EQ(covered[c], 1) << "byte 0x" << std::hex << c;

    for (unsigned c = 0; c < 256; ++c) {
        const bool space = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        // From 0x80 up the cast can yield a negative char, so this also checks that is_space
        // handles such values, with 0xa0 counted as space.
        EXPECT_EQ(boot::is_space(static_cast<char>(c)), space) << "byte 0x" << std::hex << c;
    }
}

}  // namespace
