/*
 * Checks the early command-line helpers against tables of input and expected output. The lookups
 * take an address as an integer and scan the text there, either directly or through the address
 * stored in the boot_params block; the splitting helpers work on text the test owns. Lookup tests
 * fill the output with '#' first, so a byte the call did not write can be told from one it did.
 * The fixture sets the global boot::boot_params_ptr and clears it after each test. One test places
 * the line against an unreadable page, so that reading on would fault.
 */
#include "decompressor/lib/cmdline.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "boot/boot_params.h"

namespace {

using namespace std::string_view_literals;

uint64_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::string shown(std::string_view s) { return testing::PrintToString(std::string(s)); }

struct value_case {
    std::string_view line;  // may hold bytes after a NUL
    const char* option;
    int size;
    // The value's full length even if it was cut to fit, 0 for an empty value, -1 if no word has
    // the form option=value.
    int result;
    const char* buffer;  // expected contents; nullptr = left untouched
};

TEST(CmdlineLookup, Values) {
    const value_case cases[] = {
        {"a=1 a=22 a", "a", 32, 2, "22"},  // the last value wins
        {"earlyprintk", "earlyprintk", 32, -1, ""},
        {"earlyprintk=", "earlyprintk", 32, 0, ""},
        {"console=ttyS0,115200n8", "console", 8, 14, "ttyS0,1"},  // truncated, full length
        {"console=ttyS0", "console", 1, 5, ""},
        {"console=ttyS0", "console", 0, 5, nullptr},
        {"xa=1 ax=2 a=3", "a", 32, 1, "3"},
        {"ab=1", "abc", 32, -1, ""},
        {"a b=1", "a", 32, -1, ""},
        {"a=1=2", "a", 32, 3, "1=2"},
        {" \x1f\x01 a=5 ", "a", 32, 1, "5"},
        {"a=1\tb=2", "b", 32, 1, "2"},
        {"a=x\x01y", "a", 32, 1, "x"},
        {"a=x\xa0y", "a", 32, 3, "x\xa0y"},        // 0xa0 does not end a lookup word
        {"a=\"x nokaslr y\"", "a", 32, 2, "\"x"},  // quotes mean nothing here
        {"a=1\0a=2"sv, "a", 32, 1, "1"},
        {"", "a", 32, -1, ""},
    };
    for (const auto& c : cases) {
        const std::string line(c.line);
        char buffer[40];
        std::memset(buffer, '#', sizeof buffer);
        const std::string what = shown(c.line) + " option " + c.option + " size " + std::to_string(c.size);
        EXPECT_EQ(boot::cmdline_scan_value(address(line.c_str()), c.option, buffer, c.size), c.result) << what;
        if (c.buffer != nullptr)
            EXPECT_STREQ(buffer, c.buffer) << what;
        else
            EXPECT_EQ(buffer[0], '#') << what;
        // With size 8 the call may fill bytes 0 to 7, here "ttyS0,1" and its NUL, and byte 8 must
        // still be '#'. With size 0 the byte checked is the first one.
        EXPECT_EQ(buffer[c.size > 0 ? c.size : 0], '#') << what << ": wrote past the buffer";
    }
}

struct flag_case {
    std::string_view line;
    const char* option;
    // The word's position counted from 1, or 0 if absent: in "a=1 a=22 a" the bare a is at offset
    // 9, giving 10.
    int result;
};

// A flag must match a whole word as written, so a=1 is not a match for a but is one for the option
// a=1.
TEST(CmdlineLookup, Flags) {
    const flag_case cases[] = {
        {"a=1 a=22 a", "a", 10},
        {"a=1 a=22 a", "a=1", 1},
        {"nokaslr nokaslr", "nokaslr", 1},  // the first occurrence decides
        {"nokaslr=1 nokaslr", "nokaslr", 11},
        {"xnokaslr nokaslrx", "nokaslr", 0},
        {"a=\"x nokaslr y\"", "nokaslr", 6},
        {"nokaslr no5lvl", "no5lvl", 9},
        {"quiet\tnokaslr", "nokaslr", 7},
        {"quiet\x01nokaslr", "nokaslr", 7},
        {"quiet\xa0nokaslr", "nokaslr", 0},
        {"nokaslr\xa0", "nokaslr", 0},
        {"  nokaslr", "nokaslr", 3},
        {"noka\0slr nokaslr"sv, "nokaslr", 0},
        {"", "nokaslr", 0},
    };
    for (const auto& c : cases) {
        const std::string line(c.line);
        EXPECT_EQ(boot::cmdline_scan_flag(address(line.c_str()), c.option), c.result)
            << shown(c.line) << " option " << c.option;
    }
}

// Lookups through boot_params_ptr: the address is ext_cmd_line_ptr << 32 |
// hdr.cmd_line_ptr.
class CmdlineFromBootParams : public testing::Test {
protected:
    // The global would otherwise keep pointing into a destroyed fixture.
    void TearDown() override { boot::boot_params_ptr = 0; }
    // Splits the address over the two 32-bit fields: 0x7f1234567000 becomes 0x34567000 in
    // cmd_line_ptr and 0x7f12 in ext_cmd_line_ptr. A null line leaves both 0, which reads as no
    // command line.
    void point_at(const char* line) {
        std::memset(&params_, 0, sizeof params_);
        params_.hdr.cmd_line_ptr = static_cast<uint32_t>(address(line));
        params_.ext_cmd_line_ptr = static_cast<uint32_t>(address(line) >> 32);
        boot::boot_params_ptr = address(&params_);
    }
    boot::boot_params params_;
};

TEST_F(CmdlineFromBootParams, FindsTheLineAndAnswersMinusOneWithoutIt) {
    static const char line[] = "console=ttyS0 nokaslr";
    point_at(line);
    EXPECT_EQ(boot::cmdline_address(), address(line));
    char buffer[16];
    EXPECT_EQ(boot::cmdline_option_value("console", buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "ttyS0");
    EXPECT_EQ(boot::cmdline_option_flag("nokaslr"), 15);

    point_at(nullptr);  // a block without a command line
    EXPECT_EQ(boot::cmdline_address(), 0u);
    boot::boot_params_ptr = 0;  // no block at all
    EXPECT_EQ(boot::cmdline_address(), 0u);
    // Refilled because the earlier lookup wrote to it. A lookup with no line must leave the buffer
    // alone, while one that searched a line in vain stores an empty string.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(boot::cmdline_option_value("console", buffer, sizeof buffer), -1);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(boot::cmdline_option_flag("nokaslr"), -1);
}

// A line without a terminator whose 64 KiB window ends at the last readable
// byte before a guard page: the lookups must stop there.
TEST(CmdlineLookup, StopsAtTheEndOfTheWindow) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t window = 0x10000;
    void* map = mmap(nullptr, window + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    uint8_t* base = static_cast<uint8_t*>(map);
    ASSERT_EQ(mprotect(base + window, page, PROT_NONE), 0);

    // The line starts 5 bytes into the window: "a=xxx...x b nokaslr", the
    // last word's final byte at base + 0xffff.
    uint8_t* line = base + 5;
    std::memset(line, 'x', window - 5);
    std::memcpy(line, "a=", 2);
    std::memcpy(base + window - 12, " b nokaslr", 10);
    // The value starts 7 bytes after base and ends at the space 12 bytes before the window's end:
    // 65536 - 19 = 65517.
    const int value_len = static_cast<int>(window - 5 - 2 - 12);

    char buffer[32];
    EXPECT_EQ(boot::cmdline_scan_value(address(line), "a", buffer, sizeof buffer), value_len);
    EXPECT_EQ(std::string(buffer), std::string(31, 'x'));
    // The window's end is not a word's end.
    EXPECT_EQ(boot::cmdline_scan_flag(address(line), "nokaslr"), 0);
    // b lies 11 bytes before the window's end, which is offset 65520 from the line, so counted
    // from 1 it is 65521.
    EXPECT_EQ(boot::cmdline_scan_flag(address(line), "b"), static_cast<int>(window - 5 - 10));

    munmap(map, window + page);
}

struct param_case {
    std::string_view args;
    const char* param;
    const char* val;  // nullptr = no value
    const char* rest;
};

TEST(NextParam, SplitsAndUnquotes) {
    const param_case cases[] = {
        {"foo=bar baz", "foo", "bar", "baz"},
        {"\"foo=bar baz\"", "foo", "bar baz", ""},
        {"foo=\"bar baz\" qux", "foo", "bar baz", "qux"},
        {"--", "--", nullptr, ""},
        {"-- x", "--", nullptr, "x"},
        {"a \t\n b", "a", nullptr, "b"},
        {"a\xa0"
         "b",
         "a", nullptr, "b"},  // 0xa0 is white space here
        {"a\x01"
         "b c",
         "a\x01"
         "b",
         nullptr, "c"},
        {"=x y", "=x", nullptr, "y"},  // an "=" at the start does not split
        {"a==b", "a", "=b", ""},
        {"\"a b\" c", "a b", nullptr, "c"},
        {"k=\"v", "k", "v", ""},
        {"k=\"v w", "k", "v w", ""},
        {"k=\"", "k", "", ""},
        {" x", "", nullptr, "x"},
        {"\"", "", nullptr, ""},
        {"", "", nullptr, ""},
    };
    for (const auto& c : cases) {
        // next_param gets a writable copy of exactly the text and its NUL, so the bounds check on
        // rest below has no slack: rest may point at the NUL, but not past it.
        std::vector<char> buf(c.args.begin(), c.args.end());
        buf.push_back(0);
        char* param = nullptr;
        // A non-null start value, so a nullptr afterwards proves that next_param stored it.
        char* val = reinterpret_cast<char*>(1);
        char* rest = boot::next_param(buf.data(), &param, &val);
        const std::string what = shown(c.args);
        ASSERT_NE(param, nullptr) << what;
        EXPECT_STREQ(param, c.param) << what;
        if (c.val == nullptr)
            EXPECT_EQ(val, nullptr) << what;
        else
            EXPECT_STREQ(val, c.val) << what;
        ASSERT_TRUE(rest >= buf.data() && rest < buf.data() + buf.size()) << what;
        EXPECT_STREQ(rest, c.rest) << what;
    }
}

TEST(CmdlineSplitting, SkipWhitespace) {
    char all[] = "\t\n\v\f\r \xa0x";
    // Seven bytes count as white space, 0xa0 among them, so the result is the x at index 7. The
    // bytes 0x01 and 0x85 below stop the skip at once.
    EXPECT_EQ(boot::skip_whitespace(all), all + 7);
    char control[] = "\x01x";
    EXPECT_EQ(boot::skip_whitespace(control), control);
    char nel[] = "\x85x";
    EXPECT_EQ(boot::skip_whitespace(nel), nel);
    char empty[] = "";
    EXPECT_EQ(boot::skip_whitespace(empty), empty);
}

// The number's base follows its prefix (0x10 is 16, 010 is 8), then a suffix letter of either case
// shifts it by a multiple of 10 bits. 16E would be 2^64, which leaves 0 in 64 bits.
TEST(CmdlineSplitting, ParseSize) {
    const struct {
        const char* text;
        uint64_t value;
        size_t end;
    } cases[] = {
        {"64K", 65536, 3},
        {"2m", 2097152, 2},
        {"1G", 1073741824, 2},
        {"0x10", 16, 4},
        {"5X", 5, 1},
        {"3t", 3ull << 40, 2},
        {"1P", 1ull << 50, 2},
        {"1e", 1ull << 60, 2},
        {"16E", 0, 3},  // shifted out, no check
        {"0x1k", 1024, 4},
        {"010M", 8ull << 20, 4},
        {"", 0, 0},
        {"M", 0, 1},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(boot::parse_size(c.text, &end), c.value) << '"' << c.text << '"';
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << '"' << c.text << '"';
    }
    EXPECT_EQ(boot::parse_size("4k", nullptr), 4096u);
}

// A word matches a whole item between commas. In "debugx,debug" the first item merely starts with
// debug, so the search has to go on to the second.
TEST(CmdlineSplitting, ListHasWord) {
    const struct {
        const char* list;
        const char* word;
        bool found;
    } cases[] = {
        {"nochunk,debug", "debug", true},
        {"nochunk,debug", "nochunk", true},
        {"nochunk,debug", "deb", false},
        {"nochunk,debug", "chunk", false},
        {"nochunk", "nochunkx", false},
        {"debugx,debug", "debug", true},
        {"debug", "debug", true},
        {"", "debug", false},
        {"a,,b", "b", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boot::list_has_word(c.list, c.word), c.found) << '"' << c.list << "\" word " << c.word;
}

}  // namespace
