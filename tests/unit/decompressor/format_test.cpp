#include "decompressor/lib/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "guarded_buffer.h"

namespace {

using namespace std::literals;

// The formatter through its va_list form, without a format attribute, so
// that formats a compiler would reject (unknown conversions) can be used.
int format_call(char* buf, uint64_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = boot::bounded_vformat(buf, size, format, args);
    va_end(args);
    return n;
}

std::string bytes(const char* p, size_t n) { return std::string(p, n); }
std::string shown(const char* p, size_t n) { return testing::PrintToString(bytes(p, n)); }

// ---------------------------------------------------------------------------
// Edge cases: each row runs its format into a guarded buffer of `size` bytes.
// `expected` is what lies before the terminating NUL, which stands at
// min(return value, size - 1); every byte after it must be untouched.

struct edge_case {
    const char* format;
    const char* args;
    uint64_t size;
    std::string_view expected;
    int ret;
    int (*run)(char* buf, uint64_t size);
};

#define ROW(size, expected, ret, format, ...)                                                                          \
    edge_case {                                                                                                        \
        format, #__VA_ARGS__, size, expected, ret,                                                                     \
            [](char* b, uint64_t n) { return format_call(b, n, format __VA_OPT__(, ) __VA_ARGS__); }                   \
    }

constexpr uint64_t big = 64;
const char16_t e_acute_euro[] = u"\u00e9\u20ac";
const char16_t euro[] = u"\u20ac";
const char16_t grin[] = u"\U0001F600";  // surrogate pair D83D DE00
const char16_t lone_low[] = {0xDC00, 0};
const void* const p1234 = reinterpret_cast<const void*>(0x1234);
const char* const null_str = nullptr;

#define HUGE_FIELD "%2147483647d"
#define HUGE_FIELDS_4 HUGE_FIELD HUGE_FIELD HUGE_FIELD HUGE_FIELD

const edge_case edge_cases[] = {
    // Buffer sizes.
    ROW(0, ""sv, 3, "abc"),
    ROW(2, "a"sv, 3, "abc"),
    ROW(big, "1 two ff %"sv, 10, "%d %s %x %%", 1, "two", 255),
    // Numbers.
    ROW(big, "0"sv, 1, "%d", 0),
    ROW(big, ""sv, 0, "%.0d", 0),
    ROW(big, "0x0"sv, 3, "%#x", 0),
    ROW(big, ""sv, 0, "%#.0x", 0),
    ROW(big, "010"sv, 3, "%#o", 8),
    ROW(big, "0"sv, 1, "%#o", 0),
    ROW(big, "0XFF"sv, 4, "%#X", 255),
    ROW(big, "+0042"sv, 5, "%+05d", 42),
    ROW(big, " 42"sv, 3, "% d", 42),
    ROW(big, "42   "sv, 5, "%-05d", 42),
    ROW(big, "7   |"sv, 5, "%*d|", -4, 7),
    ROW(big, "0000000000001234"sv, 16, "%p", p1234),
    ROW(big, "0x0000000000001234"sv, 18, "%#p", p1234),
    ROW(big, "-1"sv, 2, "%hhd", 0x1ff),
    ROW(big, "9029"sv, 4, "%hu", 0x12345),
    ROW(big, "-9223372036854775808"sv, 20, "%ld", LONG_MIN),
    ROW(big, "4886718345"sv, 10, "%lld", 0x123456789LL),
    ROW(big, "18446744073709551615"sv, 20, "%llu", ULLONG_MAX),
    ROW(big, "1777777777777777777777"sv, 22, "%llo", ULLONG_MAX),
    ROW(big, "10000 99990000 100000000"sv, 24, "%u %u %lu", 10000u, 99990000u, 100000000ul),
    // Characters and strings.
    ROW(big, "   ab"sv, 5, "%5s", "ab"),
    ROW(big, "x  |"sv, 4, "%-3c|", 'x'),
    ROW(big, "hello"sv, 5, "%.*s", -1, "hello"),
    ROW(big, "(null)"sv, 6, "%s", null_str),
    ROW(big, ""sv, 0, "%.5s", null_str),
    ROW(big, "\0"sv, 1, "%c", 0),
    ROW(big, ""sv, 0, "%lc", 0),
    ROW(big, "ab"sv, 2, "%llc%lls", 'a', "b"),
    // Where formatting stops.
    ROW(big, "ab"sv, 2, "ab%"),
    ROW(big, "a"sv, 1, "a%fb"),
    ROW(big, "a"sv, 1, "a%zub", 1),
    ROW(big, "a"sv, 1, "a%Ldb", 1),
    ROW(big, "a"sv, 1, "a%5%b"),  // "%" is a conversion only as "%%"
    ROW(big, "a"sv, 1, "a%-#5lb"),
    // UTF-16 text.
    ROW(big, "\xc3\xa9\xe2\x82\xac"sv, 5, "%ls", e_acute_euro),
    ROW(big, "\xc3\xa9"sv, 2, "%.4ls", e_acute_euro),
    ROW(big, "\xef\xbf\xbd"sv, 3, "%ls", lone_low),
    ROW(big, "  \xe2\x82\xac|"sv, 6, "%5lc|", 0x20ac),
    // A multi-byte character that would reach the buffer's last byte is
    // not stored; a 0 stands at its first position.
    ROW(4, "ab\0"sv, 5, "ab%ls", euro),
    ROW(4, "ab\0"sv, 4, "ab%lc", 0xe9),
    ROW(3, "a\0"sv, 5, "a%ls", grin),
    ROW(5, "a\xc3\xa9z"sv, 4, "a%lcz", 0xe9),
    // Widths and precisions out of range are clamped to INT_MAX columns,
    // the padding beyond the buffer is only counted, and the total
    // saturates at INT_MAX instead of wrapping.
    ROW(8, "5      "sv, INT_MAX, "%*d", INT_MIN, 5),
    ROW(8, "       "sv, INT_MAX, "%4294967297d", 7),
    ROW(8, "0000000"sv, INT_MAX, "%.99999999999d", 7),
    ROW(8, "abc"sv, 3, "%.4294967296s", "abc"),
    ROW(8, "ab"sv, 2, "%.*s", INT_MIN, "ab"),
    ROW(8, "       "sv, INT_MAX, HUGE_FIELDS_4 HUGE_FIELDS_4 HUGE_FIELDS_4 HUGE_FIELDS_4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
        11, 12, 13, 14, 15, 16),
};

TEST(BoundedFormat, EdgeCases) {
    for (const edge_case& c : edge_cases) {
        SCOPED_TRACE(testing::Message() << "format \"" << c.format << "\" args (" << c.args << ") into " << c.size
                                        << " bytes");
        test::guarded_buffer buf(c.size);
        int ret = c.run(buf.data(), c.size);
        EXPECT_EQ(ret, c.ret);
        EXPECT_TRUE(buf.slack_intact());
        if (c.size == 0) continue;  // guarded: any store would have faulted

        uint64_t nul = std::min<uint64_t>(static_cast<uint64_t>(ret), c.size - 1);
        ASSERT_EQ(c.expected.size(), nul) << "bad table row";
        EXPECT_EQ(bytes(buf.data(), nul), c.expected);
        EXPECT_EQ(buf.data()[nul], 0);
        for (uint64_t i = nul + 1; i < c.size; ++i) {
            EXPECT_EQ(static_cast<unsigned char>(buf.data()[i]), buf.fill()) << "byte " << i;
        }
    }
}

TEST(BoundedFormat, VariadicFormLeavesCallersListUnconsumed) {
    auto twice = [](char* out, uint64_t n, const char* format, ...) {
        va_list args;
        va_start(args, format);
        boot::bounded_vformat(out, n, format, args);
        int r = boot::bounded_vformat(out + 16, n, format, args);
        va_end(args);
        return r;
    };
    char out[32];
    EXPECT_EQ(twice(out, 16, "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(out, "12-ab");
    EXPECT_STREQ(out + 16, "12-ab");

    char direct[8];
    EXPECT_EQ(boot::bounded_format(direct, sizeof direct, "%x%s", 0xbeefu, "!!!!"), 8);
    EXPECT_STREQ(direct, "beef!!!");
}

// ---------------------------------------------------------------------------
// Random formats: one conversion between literal text, with its args.

enum class arg_kind { none, i32, u32, i64, u64, str, wstr };

struct conversion_case {
    std::string text;
    std::string args;  // for messages
    std::vector<int> stars;
    arg_kind kind = arg_kind::none;
    int64_t ival = 0;
    uint64_t uval = 0;
    const char* str = nullptr;
    const char16_t* wstr = nullptr;
};

struct generator {
    std::mt19937_64 rng;
    bool c_library_subset;  // only what the C library comparison may use
    std::deque<std::u16string>& wide_pool;

    uint64_t pick(uint64_t n) { return rng() % n; }

    std::string literal() {
        static constexpr char chars[] = "abc XYZ-09:.\t";
        std::string s;
        for (uint64_t n = pick(4); n > 0; --n) s += chars[pick(sizeof chars - 1)];
        if (pick(8) == 0) s += "%%";
        return s;
    }

    uint64_t number() {
        switch (pick(6)) {
            case 0: return pick(3);                        // 0, 1, 2
            case 1: return pick(20000);                    // around the 10^4 groups
            case 2: return uint64_t{1} << pick(64);        // powers of two
            case 3: return (uint64_t{1} << pick(64)) - 1;  // all ones below them
            case 4: return 0 - pick(3);                    // 0, -1, -2
            default: return rng();
        }
    }

    // Digits or "*" (or nothing) for a width or precision; value is the
    // count as read, -1 for a precision from a negative "*".
    std::string count(conversion_case& c, bool precision, int& value) {
        switch (pick(3)) {
            case 0: value = static_cast<int>(pick(25)); return std::to_string(value);
            case 1: {
                int star = static_cast<int>(pick(50)) - 15;
                c.stars.push_back(star);
                c.args += std::to_string(star) + ", ";
                value = precision && star < 0 ? -1 : star;
                return "*";
            }
            default: value = 0; return "";  // no width, or "." alone
        }
    }

    const char16_t* wide_text() {
        static constexpr char16_t units[] = {u'a',   u'Z',   0x7f,   0x80,   0xe9,   0x7ff,  0x800, 0x20ac,
                                             0xfffd, 0xffff, 0xd83d, 0xde00, 0xdbff, 0xdc00, 0xdfff};
        std::u16string s;
        for (uint64_t n = pick(7); n > 0; --n) {
            if (pick(3) == 0) {
                s += static_cast<char16_t>(0xd800 + pick(0x400));
                s += static_cast<char16_t>(0xdc00 + pick(0x400));
            } else {
                s += units[pick(std::size(units))];
            }
        }
        wide_pool.push_back(s);
        return wide_pool.back().c_str();
    }

    conversion_case make() {
        conversion_case c;
        static constexpr const char* narrow[] = {"d", "i", "u", "o", "x", "X", "c", "s"};
        static constexpr const char* all[] = {"d", "i", "u", "o", "x", "X", "c", "s", "ls", "lc"};
        std::string conv = c_library_subset ? narrow[pick(std::size(narrow))] : all[pick(std::size(all))];

        std::string flags;
        for (uint64_t n = pick(4); n > 0; --n) flags += "-+ #0"[pick(5)];
        int width = 0, precision = -1;
        std::string w = count(c, false, width);
        std::string p;
        if (pick(2)) p = "." + count(c, true, precision);

        bool integer = conv != "c" && conv != "s" && conv != "ls" && conv != "lc";
        std::string qual;
        if (integer) {
            static constexpr const char* quals[] = {"", "hh", "h", "l", "ll"};
            qual = quals[pick(std::size(quals))];
        }
        c.text = "%" + flags + w + p + qual + conv;

        bool is_signed = conv == "d" || conv == "i";
        bool is_long = qual == "l" || qual == "ll";
        if (integer) {
            uint64_t v = number();
            if (is_signed) {
                c.kind = is_long ? arg_kind::i64 : arg_kind::i32;
                c.ival = is_long ? static_cast<int64_t>(v) : static_cast<int32_t>(v);
                c.args += std::to_string(c.ival);
            } else {
                c.kind = is_long ? arg_kind::u64 : arg_kind::u32;
                c.uval = is_long ? v : static_cast<uint32_t>(v);
                c.args += std::to_string(c.uval);
                // "%#x" of 0 keeps its "0x" for any precision above 0; the C
                // library drops it. Not compared: draw another conversion.
                uint64_t read = qual == "hh" ? c.uval & 0xff : qual == "h" ? c.uval & 0xffff : c.uval;
                if (c_library_subset && (conv == "x" || conv == "X") && read == 0 &&
                    flags.find('#') != std::string::npos && precision != 0) {
                    return make();
                }
            }
        } else if (conv == "c") {
            c.kind = arg_kind::i32;
            c.ival = static_cast<int>(pick(c_library_subset ? 256 : 128));
            c.args += std::to_string(c.ival);
        } else if (conv == "lc") {
            c.kind = arg_kind::i32;
            c.ival = static_cast<int>(pick(4) == 0 ? 0xd800 + pick(0x800) : pick(0x10000));
            c.args += std::to_string(c.ival);
        } else if (conv == "s") {
            // The last string is not ASCII: only for the C library comparison,
            // where no character boundaries are looked at.
            static constexpr const char* strings[] = {"", "a", "hello", "boot image", "\xe9t\xe9"};
            uint64_t n = std::size(strings) - (c_library_subset ? 0 : 1);
            c.kind = arg_kind::str;
            uint64_t i = pick(n + 1);
            c.str = i == n ? nullptr : strings[i];
            c.args += c.str ? testing::PrintToString(std::string(c.str)) : "NULL";
        } else {
            c.kind = arg_kind::wstr;
            c.wstr = pick(8) == 0 ? nullptr : wide_text();
            c.args += c.wstr ? testing::PrintToString(std::u16string(c.wstr)) : "NULL";
        }
        return c;
    }
};

struct random_format {
    std::string format;
    conversion_case c;
};

struct random_formats {
    std::deque<std::u16string> wide_pool;  // the wide strings the formats point at
    std::vector<random_format> formats;

    random_formats(uint64_t seed, int count, bool c_library_subset) {
        generator g{std::mt19937_64(seed), c_library_subset, wide_pool};
        for (int i = 0; i < count; ++i) {
            random_format f;
            f.c = g.make();
            f.format = g.literal() + f.c.text + g.literal();
            formats.push_back(f);
        }
    }
};

// Calls f with the args of one conversion: its "*" ints, then its value.
template <typename F>
void with_args(const conversion_case& c, F&& f) {
    auto value = [&](auto&&... stars) {
        switch (c.kind) {
            case arg_kind::none: return f(stars...);
            case arg_kind::i32: return f(stars..., static_cast<int>(c.ival));
            case arg_kind::u32: return f(stars..., static_cast<unsigned>(c.uval));
            case arg_kind::i64: return f(stars..., static_cast<long long>(c.ival));
            case arg_kind::u64: return f(stars..., static_cast<unsigned long long>(c.uval));
            case arg_kind::str: return f(stars..., c.str);
            case arg_kind::wstr: return f(stars..., c.wstr);
        }
    };
    if (c.stars.empty())
        value();
    else if (c.stars.size() == 1)
        value(c.stars[0]);
    else
        value(c.stars[0], c.stars[1]);
}

// Against the C library's snprintf, on the supported subset less the
// documented differences:
// - no "%p": 16 digits here, "0x" only with "#";
// - no "%ls"/"%lc": UTF-16 here, the locale's wchar_t there;
// - no qualifiers on "c"/"s": "ll" means plain here, "h"/"hh" are ignored;
// - no flags, width or precision on "%%": an unknown conversion here;
// - no "%#x" of 0 with a precision above 0: "0x0" here (filtered in the
//   generator).
// "(null)" under a small precision, "%c" of 0 and flags without effect on
// "c", "s", "d" and "u" behave alike and are compared.
TEST(BoundedFormat, MatchesCLibraryOnSupportedSubset) {
    std::mt19937_64 sizes(7);
    random_formats cases(1, 20000, true);
    for (const random_format& r : cases.formats) {
        with_args(r.c, [&](auto... args) {
            char want[256], got[256];
            int want_ret = snprintf(want, sizeof want, r.format.c_str(), args...);
            int got_ret = format_call(got, sizeof got, r.format.c_str(), args...);
            ASSERT_GE(want_ret, 0);
            ASSERT_LT(want_ret, static_cast<int>(sizeof want));
            ASSERT_EQ(got_ret, want_ret) << "format " << testing::PrintToString(r.format) << " args " << r.c.args
                                         << "\n want " << shown(want, want_ret) << "\n got  "
                                         << shown(got, std::max(got_ret, 0));
            EXPECT_EQ(bytes(got, got_ret), bytes(want, want_ret))
                << "format " << testing::PrintToString(r.format) << " args " << r.c.args;

            // And cut short at a random size.
            size_t n = sizes() % (want_ret + 2);
            memset(want, 0x5a, sizeof want);
            memset(got, 0x5a, sizeof got);
            snprintf(want, n, r.format.c_str(), args...);
            EXPECT_EQ(format_call(got, n, r.format.c_str(), args...), want_ret);
            EXPECT_EQ(bytes(got, n + 1), bytes(want, n + 1))
                << "format " << testing::PrintToString(r.format) << " args " << r.c.args << " size " << n;
        });
        if (HasFatalFailure()) return;
    }
}

// For every size from 0 up to the full length: the same return value, and
// a stored prefix of the full output that ends on a character boundary,
// NUL-terminated, with no byte stored outside the buffer (guard pages).
// A multi-byte character that does not fit leaves a single 0 at its start.
TEST(BoundedFormat, TruncationKeepsWholeCharacters) {
    random_formats cases(2, 1000, false);
    for (const random_format& r : cases.formats) {
        with_args(r.c, [&](auto... args) {
            const char* fmt = r.format.c_str();
            int full_ret = format_call(nullptr, 0, fmt, args...);
            ASSERT_GE(full_ret, 0);
            test::guarded_buffer whole(full_ret + 1);
            ASSERT_EQ(format_call(whole.data(), full_ret + 1, fmt, args...), full_ret);
            const unsigned char* full = reinterpret_cast<unsigned char*>(whole.data());
            ASSERT_EQ(full[full_ret], 0);

            for (int size = 0; size <= full_ret; ++size) {
                SCOPED_TRACE(testing::Message()
                             << "format " << testing::PrintToString(r.format) << " args " << r.c.args << " into "
                             << size << " bytes, full " << shown(whole.data(), full_ret));
                test::guarded_buffer buf(size);
                ASSERT_EQ(format_call(buf.data(), size, fmt, args...), full_ret);
                ASSERT_TRUE(buf.slack_intact());
                if (size == 0) continue;
                const unsigned char* got = reinterpret_cast<unsigned char*>(buf.data());
                int nul = std::min(full_ret, size - 1);
                ASSERT_EQ(got[nul], 0);
                int same = 0;
                while (same < nul && got[same] == full[same]) ++same;
                // The stored text ends where a character of the full output begins.
                ASSERT_FALSE(same < full_ret && (full[same] & 0xc0) == 0x80) << "partial character";
                if (same == nul) continue;
                // A character cut by the end: a 0 at its start, the rest untouched.
                ASSERT_EQ(got[same], 0);
                int len = full[same] >= 0xf0 ? 4 : full[same] >= 0xe0 ? 3 : full[same] >= 0xc0 ? 2 : 1;
                ASSERT_GT(len, 1) << "a single-byte character differs at " << same;
                ASSERT_GE(same + len, size) << "a character that fits was dropped";
                for (int i = same + 1; i < nul; ++i) ASSERT_EQ(got[i], buf.fill()) << "byte " << i;
            }
        });
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------------------
// UTF-16 to UTF-8.

struct wide_case {
    const char* what;
    std::u16string text;
    int precision;  // -1: none
    std::string_view expected;
};

const wide_case wide_cases[] = {
    {"surrogate pair", u"\U0001F600", -1, "\xf0\x9f\x98\x80"},
    {"highest pair", {0xdbff, 0xdfff}, -1, "\xf4\x8f\xbf\xbf"},
    {"lone high then text",
     {0xd800, u'a'},
     -1,
     "\xef\xbf\xbd"
     "a"},
    {"lone high at end", {u'a', 0xdbff}, -1, "a\xef\xbf\xbd"},
    {"lone low",
     {0xdfff, u'b'},
     -1,
     "\xef\xbf\xbd"
     "b"},
    {"low then high then low", {0xdc00, 0xd800, 0xdc00}, -1, "\xef\xbf\xbd\xf0\x90\x80\x80"},
    {"two highs then low", {0xd800, 0xd800, 0xdc00}, -1, "\xef\xbf\xbd\xf0\x90\x80\x80"},
    {"unit boundaries", {0x7f, 0x80, 0x7ff, 0x800, 0xffff}, -1, "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
    {"precision cuts a pair", u"a\U0001F600", 4, "a"},
    {"precision fits a pair", u"a\U0001F600", 5, "a\xf0\x9f\x98\x80"},
    {"precision cuts a 3-byte", u"ab\u20ac", 4, "ab"},
    {"precision fits a 3-byte", u"ab\u20ac", 5, "ab\xe2\x82\xac"},
    {"precision cuts a 2-byte", u"ab\u00e9", 3, "ab"},
    // A high surrogate whose replacement would end right at the precision
    // stops the text without looking further.
    {"high ending at precision", {u'a', 0xd800, u'b'}, 4, "a"},
    {"high before precision",
     {u'a', 0xd800, u'b'},
     5,
     "a\xef\xbf\xbd"
     "b"},
    {"precision zero", u"abc", 0, ""},
};

TEST(BoundedFormat, WideStrings) {
    for (const wide_case& c : wide_cases) {
        SCOPED_TRACE(c.what);
        char out[32];
        int ret = c.precision < 0 ? format_call(out, sizeof out, "[%ls]", c.text.c_str())
                                  : format_call(out, sizeof out, "[%.*ls]", c.precision, c.text.c_str());
        std::string want = "[" + std::string(c.expected) + "]";
        EXPECT_EQ(ret, static_cast<int>(want.size()));
        EXPECT_EQ(bytes(out, ret), want);
        // The field is padded by the byte length.
        ret = format_call(out, sizeof out, "%-*.*ls|", 12, c.precision, c.text.c_str());
        std::string padded = std::string(c.expected) + std::string(12 - c.expected.size(), ' ') + "|";
        EXPECT_EQ(bytes(out, ret), padded);
    }

    struct {
        int unit;
        std::string_view expected;
    } const chars[] = {{0x41, "A"},
                       {0xe9, "\xc3\xa9"},
                       {0xd800, "\xef\xbf\xbd"},
                       {0xdc00, "\xef\xbf\xbd"},
                       {0x1F600, "\xef\x98\x80"}};  // the int is cut to one UTF-16 unit
    for (const auto& c : chars) {
        char out[8];
        int ret = format_call(out, sizeof out, "%lc", c.unit);
        EXPECT_EQ(bytes(out, ret), c.expected) << "unit " << c.unit;
    }
}

}  // namespace
