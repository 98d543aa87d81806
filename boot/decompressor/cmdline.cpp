/*
 * Finds options on the kernel command line and splits parameter text into names, values, sizes and
 * list words. The option lookups take the line's address from the current boot_params and run a
 * small state machine over the bytes, without changing the line. next_param instead cuts its
 * argument up in place, so it needs a writable copy, and a caller walks the parameters by passing
 * each returned pointer back in.
 */
#include "decompressor/cmdline.h"

#include "boot/boot_params.h"
#include "decompressor/string.h"

namespace boot {

namespace {

// A lookup reads the line as base + index, base being the line's address
// rounded down to 16, and never at index 0x10000 or beyond.
constexpr uint64_t WINDOW = 0x10000;

// For a line at 0x1234 base is 0x1230 and first is 4, so a lookup sees at most 0xfffc bytes of it.
struct window {
    const uint8_t* base;
    uint64_t first;

    explicit window(uint64_t line)
        : base(reinterpret_cast<const uint8_t*>(line & ~uint64_t{15})), first(line & 15) {}
};

// Lookups end a word at any byte from 0x01 to 0x20; NUL ends the line.
bool ends_word(uint8_t c) { return c <= 0x20; }

}  // namespace

uint64_t cmdline_address() {
    const boot_params* bp = current_boot_params();
    if (bp == nullptr) return 0;
    return uint64_t{bp->ext_cmd_line_ptr} << 32 | bp->hdr.cmd_line_ptr;
}

// The last occurrence wins: "console=ttyS0 console=tty" gives "tty" and 3 for the option
// "console". The result is the value's full length even when the buffer holds less, so a result of
// size or more means truncation. It is -1 if the option is absent, and also for a null line, which
// leaves the buffer untouched.
int cmdline_scan_value(uint64_t line, const char* option, char* buffer, int size) {
    if (line == 0) return -1;
    enum { word_start, compare, skip, copy } state = word_start;
    const window w(line);
    const int64_t room = int64_t{size} - 1;
    const char* opt = option;
    char* out = buffer;
    int len = -1;

    for (uint64_t i = w.first; i < WINDOW; ++i) {
        const uint8_t c = w.base[i];
        if (c == 0) break;
        switch (state) {
            case word_start:
                if (ends_word(c)) break;
                opt = option;
                state = compare;
                [[fallthrough]];
            case compare:
                // Tested before the plain match, so '=' ends the name only once the whole option
                // has matched; an option that itself contains '=' still compares byte by byte.
                if (c == '=' && *opt == 0) {
                    len = 0;
                    out = buffer;
                    state = copy;
                } else if (ends_word(c)) {
                    state = word_start;
                } else if (*opt != 0 && c == static_cast<uint8_t>(*opt)) {
                    ++opt;
                } else {
                    state = skip;
                }
                break;
            case skip:
                if (ends_word(c)) state = word_start;
                break;
            case copy:
                if (ends_word(c)) {
                    state = word_start;
                    break;
                }
                if (len < room) *out++ = static_cast<char>(c);
                ++len;
                break;
        }
    }
    // With no match out still points at the start, so the buffer becomes an empty string.
    if (size > 0) *out = 0;
    return len;
}

// Returns the 1-based position of the first word equal to the whole option, 0 if there is none:
// "quiet" in "ro quiet" gives 4.
int cmdline_scan_flag(uint64_t line, const char* option) {
    if (line == 0) return -1;
    enum { word_start, compare, skip } state = word_start;
    const window w(line);
    const char* opt = option;
    int position = 0;

    for (uint64_t i = w.first; i < WINDOW; ++i) {
        const uint8_t c = w.base[i];
        switch (state) {
            case word_start:
                if (c == 0) return 0;
                if (ends_word(c)) break;
                position = static_cast<int>(i - w.first) + 1;
                opt = option;
                state = compare;
                [[fallthrough]];
            case compare:
                // NUL is also a word end here, so an option that closes the line is matched before
                // the end of the line is reported.
                if (ends_word(c)) {
                    if (*opt == 0) return position;
                    if (c == 0) return 0;
                    state = word_start;
                } else if (*opt != 0 && c == static_cast<uint8_t>(*opt)) {
                    ++opt;
                } else {
                    state = skip;
                }
                break;
            case skip:
                if (c == 0) return 0;
                if (ends_word(c)) state = word_start;
                break;
        }
    }
    return 0;
}

int cmdline_option_value(const char* option, char* buffer, int size) {
    return cmdline_scan_value(cmdline_address(), option, buffer, size);
}

int cmdline_option_flag(const char* option) { return cmdline_scan_flag(cmdline_address(), option); }

char* skip_whitespace(char* s) {
    while (is_space(*s)) ++s;
    return s;
}

// "16M" gives 16 << 20 = 16777216. Bits shifted past 64 are lost, so "16E" gives 0. *end lies
// after the suffix if there was one.
uint64_t parse_size(const char* s, char** end) {
    char* p;
    uint64_t value = parse_unsigned(s, &p, 0);
    unsigned shift = 0;
    switch (*p) {
        case 'E': case 'e': shift = 60; break;
        case 'P': case 'p': shift = 50; break;
        case 'T': case 't': shift = 40; break;
        case 'G': case 'g': shift = 30; break;
        case 'M': case 'm': shift = 20; break;
        case 'K': case 'k': shift = 10; break;
        default: break;
    }
    if (shift != 0) {
        value <<= shift;
        ++p;
    }
    if (end != nullptr) *end = p;
    return value;
}

bool list_has_word(const char* list, const char* word) {
    const uint64_t len = strlen(word);
    while (*list != 0) {
        // The byte after the match must end the element, or "b" would be found in "a,bc".
        if (strncmp(list, word, len) == 0 && (list[len] == ',' || list[len] == 0)) return true;
        list = strchr(list, ',');
        if (list == nullptr) return false;
        ++list;
    }
    return false;
}

// For a="b c" d the name is a, the value is b c without its quotes, and the result points at d.
// Spaces inside quotes do not split.
char* next_param(char* args, char** param, char** val) {
    bool in_quote = false;
    bool quoted = false;
    if (*args == '"') {
        ++args;
        in_quote = true;
        quoted = true;
    }

    uint64_t i = 0;
    if (*args == 0 || (!in_quote && is_space(*args))) {
        *param = args;
        *val = nullptr;
    } else {
        // 0 doubles as "no equals sign", so a leading '=' stays part of the name.
        uint64_t equals = 0;
        for (; args[i] != 0; ++i) {
            if (is_space(args[i]) && !in_quote) break;
            if (equals == 0 && args[i] == '=') equals = i;
            if (args[i] == '"') in_quote = !in_quote;
        }
        *param = args;
        if (equals != 0) {
            args[equals] = 0;
            *val = args + equals + 1;
            if (**val == '"') {
                ++*val;
                if (args[i - 1] == '"') args[i - 1] = 0;
            }
        } else {
            *val = nullptr;
        }
        // Drops the closing quote of a parameter quoted as a whole, unless the value branch has
        // already done so.
        if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = 0;
    }

    char* next = args + i;
    if (*next == 0) return next;
    *next = 0;
    return skip_whitespace(next + 1);
}

}  // namespace boot
