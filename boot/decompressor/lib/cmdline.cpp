/*
 * Looks up options in the boot command line and splits parameter text. Lookups by name take the
 * line's address from the boot parameters, wrap it in a bounded reader and hand that to the shared
 * scanner; address 0 means no line and gives -1. The other helpers work directly on strings in
 * memory.
 */
#include "decompressor/lib/cmdline.h"

#include "boot/boot_params.h"
#include "decompressor/lib/cmdline_scan.h"
#include "decompressor/lib/string.h"

namespace boot {

namespace {

// A lookup reads the line as base + index, base being the line's address
// rounded down to 16, and never at index 0x10000 or beyond.
constexpr uint64_t WINDOW = 0x10000;

// Reads the line as base + index, base being its address rounded down to 16.
struct window {
    const uint8_t* base;
    uint64_t first;
    uint64_t index;

    explicit window(uint64_t line)
        : base(reinterpret_cast<const uint8_t*>(line & ~uint64_t{15})), first(line & 15), index(line & 15) {}
    bool more() const { return index < WINDOW; }
    uint8_t next() { return base[index++]; }
    uint64_t offset() const { return index - first; }
};

}  // namespace

uint64_t cmdline_address() {
    const boot_params* bp = current_boot_params();
    if (bp == nullptr) return 0;
    return uint64_t{bp->ext_cmd_line_ptr} << 32 | bp->hdr.cmd_line_ptr;
}

int cmdline_scan_value(uint64_t line, const char* option, char* buffer, int size) {
    if (line == 0) return -1;
    window w(line);
    return scan::option_value(w, option, buffer, size);
}

int cmdline_scan_flag(uint64_t line, const char* option) {
    if (line == 0) return -1;
    window w(line);
    return scan::option_flag(w, option);
}

int cmdline_option_value(const char* option, char* buffer, int size) {
    return cmdline_scan_value(cmdline_address(), option, buffer, size);
}

int cmdline_option_flag(const char* option) { return cmdline_scan_flag(cmdline_address(), option); }

char* skip_whitespace(char* s) {
    while (is_space(*s)) ++s;
    return s;
}

// Takes at most one suffix: "64K" gives 64 << 10 = 65536 with end after the K, while "64KB" leaves
// end at the B. Bits shifted past the top are lost.
uint64_t parse_size(const char* s, char** end) {
    char* p;
    uint64_t value = parse_unsigned(s, &p, 0);
    unsigned shift = 0;
    switch (*p) {
        case 'E':
        case 'e': shift = 60; break;
        case 'P':
        case 'p': shift = 50; break;
        case 'T':
        case 't': shift = 40; break;
        case 'G':
        case 'g': shift = 30; break;
        case 'M':
        case 'm': shift = 20; break;
        case 'K':
        case 'k': shift = 10; break;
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
        // Only a whole item counts: "ab" matches the start of "abc,ab", but 'c' follows it, so the
        // search moves on past the comma.
        if (strncmp(list, word, len) == 0 && (list[len] == ',' || list[len] == 0)) return true;
        list = strchr(list, ',');
        if (list == nullptr) return false;
        ++list;
    }
    return false;
}

// Cuts one parameter off args by writing terminators into it, so param and val point into the
// caller's buffer. Spaces inside double quotes do not end a parameter.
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
        uint64_t equals = 0;
        for (; args[i] != 0; ++i) {
            if (is_space(args[i]) && !in_quote) break;
            // Zero doubles as "none found", so a leading '=' stays in the name and the first later
            // one splits.
            if (equals == 0 && args[i] == '=') equals = i;
            if (args[i] == '"') in_quote = !in_quote;
        }
        *param = args;
        if (equals != 0) {
            args[equals] = 0;
            *val = args + equals + 1;
            if (**val == '"') {
                ++*val;
                // For a="b c", i is 7 and args[6] is the closing quote, leaving b c as the value.
                if (args[i - 1] == '"') args[i - 1] = 0;
            }
        } else {
            *val = nullptr;
        }
        if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = 0;
    }

    char* next = args + i;
    if (*next == 0) return next;
    *next = 0;
    return skip_whitespace(next + 1);
}

}  // namespace boot
