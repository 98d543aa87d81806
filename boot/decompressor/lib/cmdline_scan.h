#pragma once
#include <stdint.h>

// The option scanners shared by the decompressor and the 16-bit setup stage,
// over a reader of the line: bool more() const (a byte is left in reach),
// uint8_t next(), uint64_t offset() const (bytes read so far).

namespace boot::scan {

// Lookups end a word at any byte from 0x01 to 0x20; NUL ends the line.
constexpr bool ends_word(uint8_t c) { return c <= 0x20; }

// Value of the last "option=value" word, copied into buffer (cut to size - 1
// bytes, always terminated when size > 0); its full length, or -1 if none.
template <typename Reader>
int option_value(Reader& line, const char* option, char* buffer, int size) {
    enum { word_start, compare, skip, copy } state = word_start;
    const int64_t room = int64_t{size} - 1;
    const char* opt = option;
    char* out = buffer;
    int len = -1;

    while (line.more()) {
        const uint8_t c = line.next();
        if (c == 0) break;
        switch (state) {
            case word_start:
                if (ends_word(c)) break;
                opt = option;
                state = compare;
                [[fallthrough]];
            case compare:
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
    if (size > 0) *out = 0;
    return len;
}

// 1-based position of the first word equal to option, or 0.
template <typename Reader>
int option_flag(Reader& line, const char* option) {
    enum { word_start, compare, skip } state = word_start;
    const char* opt = option;
    int position = 0;

    while (line.more()) {
        const int at = static_cast<int>(line.offset());
        const uint8_t c = line.next();
        switch (state) {
            case word_start:
                if (c == 0) return 0;
                if (ends_word(c)) break;
                position = at + 1;
                opt = option;
                state = compare;
                [[fallthrough]];
            case compare:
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

}  // namespace boot::scan
