// The setup stage's formatter.
#include "setup_test.h"

// Odd formats are the point of these cases.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

// Each row wraps its call in a lambda because the argument lists differ. The short conversions
// show truncation: 0x1ffff keeps its low 16 bits, giving -1 or 65535.
TEST(setup_format, conversions) {
    struct {
        const char* want;
        std::function<int(char*)> run;
    } cases[] = {
        {"[  -42|-42  |-0042|+7| 7]",
         [](char* b) { return setup_sprintf(b, "[%5d|%-5d|%05d|%+d|% d]", -42, -42, -42, 7, 7); }},
        {"[0x1f|0X1F|017|0|00000abc]",
         [](char* b) { return setup_sprintf(b, "[%#x|%#X|%#o|%x|%08x]", 31, 31, 15, 0, 0xabc); }},
        {"[-1|65535|4294967295]",
         [](char* b) { return setup_sprintf(b, "[%hd|%hu|%lu]", 0x1ffff, 0x1ffff, 0xffffffffu); }},
        {"[0000BEEF| 0XBEEF|0x00000abc]",
         [](char* b) {
             // A bare %p prints eight upper-case digits without a prefix. An explicit width
             // replaces the eight, and the prefix counts towards it: 0x00000abc is ten characters.
             return setup_sprintf(b, "[%p|%#7p|%#010x]", reinterpret_cast<void*>(0xbeef),
                                  reinterpret_cast<void*>(0xbeef), 0xabc);
         }},
        {"[ab|  x|x  |  abc|ab   ]",
         [](char* b) {
             // A star takes its width or precision from the arguments, in order: 5 and 2 cut abc
             // to ab and pad it on the right.
             return setup_sprintf(b, "[%.2s|%3c|%-3c|%*s|%-*.*s]", "abc", 'x', 'x', 5, "abc", 5, 2, "abc");
         }},
        {"[%q|%y|100%]", [](char* b) { return setup_sprintf(b, "[%q|%-08.3y|100%%]"); }},
        {"[00042|  042]", [](char* b) { return setup_sprintf(b, "[%.5d|%5.3d]", 42, 42); }},
        {"end%", [](char* b) { return setup_sprintf(b, "end%"); }},
    };
    for (const auto& c : cases) {
        char buf[128];
        // Non-zero filler, so that a missing terminator makes the string comparison fail.
        memset(buf, 0x7f, sizeof buf);
        const int n = c.run(buf);
        EXPECT_STREQ(buf, c.want);
        // The returned length leaves out the terminator.
        EXPECT_EQ(n, static_cast<int>(strlen(c.want))) << c.want;
    }
    char buf[32];
    // Starts at -1, so a %n that is ignored cannot pass.
    int count = -1;
    setup_sprintf(buf, "abc%n", &count);
    EXPECT_EQ(count, 3);
}

}  // namespace
