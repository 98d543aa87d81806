/*
 * Formats printf-style text into a buffer of fixed size while counting the length the full text
 * would have. The main loop copies plain characters and hands each conversion to a parser, which
 * collects flags, width, precision and qualifier and then reads the matching argument. The text,
 * UTF-16 and number formatters work out their length before writing, because left padding has to
 * come first. All output shares one cursor that keeps growing past the end of the buffer, and both
 * the return value and the place of the terminator come from it.
 */
#include "decompressor/lib/format.h"

#include <stddef.h>
#include <stdint.h>

#include "decompressor/lib/string.h"

namespace boot {
namespace {

// Flags from the format, then the internal ones.
constexpr unsigned flag_left = 1u << 0;
constexpr unsigned flag_plus = 1u << 1;
constexpr unsigned flag_space = 1u << 2;
constexpr unsigned flag_alt = 1u << 3;
constexpr unsigned flag_zero = 1u << 4;
constexpr unsigned flag_signed = 1u << 5;
constexpr unsigned flag_lower = 1u << 6;
constexpr unsigned flag_wide = 1u << 7;

// Widths and precisions are clamped here, so no count or column
// arithmetic can overflow an int.
constexpr int count_max = INT32_MAX;

constexpr char format_digits[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Enough for a 64-bit value in octal.
constexpr int scratch_size = 22;

enum class qualifier { none, h, hh, l, ll };

struct output {
    char* buf;
    uint64_t size;
    uint64_t pos;  // bytes produced, stored or not; saturates instead of wrapping
};

// A position that wrapped would fall below size again, and later text would overwrite the start of
// the buffer.
void advance(output& o, uint64_t n) { o.pos = n > UINT64_MAX - o.pos ? UINT64_MAX : o.pos + n; }

void put(output& o, char c) {
    if (o.pos < o.size) o.buf[o.pos] = c;
    advance(o, 1);
}

// n copies of c; what lies beyond the buffer is only counted.
void put_repeated(output& o, char c, int64_t n) {
    if (n <= 0) return;
    uint64_t count = static_cast<uint64_t>(n);
    if (o.pos < o.size) {
        uint64_t room = o.size - o.pos;
        // Only the part that fits is looped over, so a width near INT32_MAX costs no more than the
        // room left.
        uint64_t stored = count < room ? count : room;
        for (uint64_t i = 0; i < stored; ++i) o.buf[o.pos + i] = c;
    }
    advance(o, count);
}

void put_text(output& o, const char* s, uint64_t n) {
    if (o.pos < o.size) {
        uint64_t room = o.size - o.pos;
        uint64_t stored = n < room ? n : room;
        for (uint64_t i = 0; i < stored; ++i) o.buf[o.pos + i] = s[i];
    }
    advance(o, n);
}

// Writes value (< 10000) as exactly four digits ending just before end.
void emit_four_digits(char* end, uint32_t value) {
    uint32_t r = value;
    // 1234 gives q 123 and digit 4, then 12 and 3, then 1 and 2; the remaining 1 is the first
    // digit.
    for (int i = 1; i <= 3; ++i) {
        uint32_t q = (r * 0xCCDu) >> 15;  // r / 10 for r < 10000
        end[-i] = static_cast<char>('0' + (r - 10 * q));
        r = q;
    }
    end[-4] = static_cast<char>('0' + r);
}

// Writes value % 10000 as four digits ending before end; returns value / 10000.
uint32_t emit_four_digits_divmod(char* end, uint32_t value) {
    // Exact for every value the decimal conversion passes in (< 1.12e9).
    uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(value) * 0x346DC5D7u) >> 43);
    emit_four_digits(end, value - 10000 * q);
    return q;
}

// Decimal digits of n ending before end, without 64-bit division: n is
// split in 16-bit parts d3..d0, each weighted by its base-10000 expansion.
// Returns the first digit (end itself for 0).
char* format_decimal(char* end, uint64_t n) {
    uint32_t d0 = static_cast<uint32_t>(n & 0xFFFF);
    uint32_t d1 = static_cast<uint32_t>((n >> 16) & 0xFFFF);
    uint32_t d2 = static_cast<uint32_t>((n >> 32) & 0xFFFF);
    uint32_t d3 = static_cast<uint32_t>(n >> 48);

    char* p = end;
    // The factors are the base-10000 digits of the part weights: 2^16 is 6, 5536; 2^32 is 42,
    // 9496, 7296; 2^48 is 281, 4749, 7671, 656. Each later step adds the carry of the one before.
    // For n = 65536 the first step emits 5536, the second 0006 and the others zeros, which the
    // loop at the end strips.
    uint32_t q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    q = emit_four_digits_divmod(p, q);
    p -= 4;
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = emit_four_digits_divmod(p, q);
    p -= 4;
    q += 4749 * d3 + 42 * d2;
    q = emit_four_digits_divmod(p, q);
    p -= 4;
    q += 281 * d3;
    q = emit_four_digits_divmod(p, q);
    p -= 4;
    // The carry is at most 1844 here, so the fifth group needs no more division. The 20 digits
    // written in all fit in the scratch buffer.
    emit_four_digits(p, q);
    p -= 4;

    while (p < end && *p == '0') ++p;
    return p;
}

// Digits of n in base 8 or 16 ending before end; returns the first digit.
char* format_power_of_two(char* end, uint64_t n, unsigned shift, bool lower) {
    const unsigned mask = (1u << shift) - 1;
    char* p = end;
    // Zero produces no digits; the default precision of 1 in format_number supplies the 0, and an
    // explicit precision of 0 leaves the number empty.
    while (n != 0) {
        char digit = format_digits[n & mask];
        if (lower) digit = static_cast<char>(digit | 0x20);
        *--p = digit;
        n >>= shift;
    }
    return p;
}

// A width or precision: a run of digits (saturating at count_max) or "*"
// (the next int argument, returned as given).
int format_read_count(const char** format, va_list* args) {
    const char* f = *format;
    if (*f == '*') {
        *format = f + 1;
        return va_arg(*args, int);
    }
    uint64_t value = 0;
    while (*f >= '0' && *f <= '9') {
        value = value * 10 + static_cast<uint64_t>(*f - '0');
        // Clamping after every digit keeps value * 10 + 9 far below the 64-bit limit however long
        // the run is. No digits at all gives 0, so "%.s" has precision 0.
        if (value > static_cast<uint64_t>(count_max)) value = count_max;
        ++f;
    }
    *format = f;
    return static_cast<int>(value);
}

struct conversion {
    unsigned flags;
    int width;
    int precision;  // -1 when absent
    qualifier qual;
};

// Field of len bytes around text written by emit.
template <typename Emit>
void put_field(output& o, const conversion& c, uint64_t len, Emit emit) {
    // len is capped so that the subtraction stays in range. Text longer than the field gives a
    // negative padding, which put_repeated ignores.
    int64_t padding = static_cast<int64_t>(c.width) - static_cast<int64_t>(len < INT32_MAX ? len : INT32_MAX);
    if (!(c.flags & flag_left)) put_repeated(o, ' ', padding);
    emit();
    if (c.flags & flag_left) put_repeated(o, ' ', padding);
}

void format_string(output& o, const conversion& c, const char* s) {
    if (s == nullptr) s = (c.precision < 0 || c.precision >= 6) ? "(null)" : "";
    uint64_t max = c.precision < 0 ? UINT64_MAX : static_cast<uint64_t>(c.precision);
    // The search stops at the precision, so an array without a terminator can be printed when the
    // precision bounds it.
    uint64_t len = strnlen(s, max);
    put_field(o, c, len, [&] { put_text(o, s, len); });
}

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A UTF-16 unit of text that need not be 2-byte aligned.
uint32_t unit_at(const uint16_t* s) {
    uint16_t u;
    __builtin_memcpy(&u, s, sizeof u);
    return u;
}

// UTF-8 bytes of the UTF-16 text s that fit in limit, never splitting a
// character. A high surrogate's partner is looked at only when more than
// its three bytes fit.
uint64_t wide_length(const uint16_t* s, uint64_t limit) {
    uint64_t len = 0;
    while (len < limit && unit_at(s) != 0) {
        uint32_t u = unit_at(s);
        // A surrogate without its partner counts three bytes, the size of the U+FFFD that
        // format_wide writes for it. The two functions must agree on every size, or the loop there
        // would stop at the wrong character.
        uint64_t bytes = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        unsigned units = 1;
        if (is_high_surrogate(u)) {
            if (limit - len <= 3) break;
            if (is_low_surrogate(unit_at(s + 1))) {
                bytes = 4;
                units = 2;
            }
        }
        if (bytes > limit - len) break;
        len += bytes;
        s += units;
    }
    return len;
}

// One character as UTF-8; a multi-byte one is stored only when all of it
// and a terminator fit, else a 0 marks where it would have begun.
uint64_t put_utf8(output& o, uint32_t ch) {
    if (ch < 0x80) {
        put(o, static_cast<char>(ch));
        return 1;
    }
    unsigned continuation = ch < 0x800 ? 1 : ch < 0x10000 ? 2 : 3;
    uint64_t start = o.pos;
    if (start < o.size) o.buf[start] = 0;
    // Once this reaches the end of the buffer, later characters are not stored either, so the 0 at
    // start ends the visible text.
    advance(o, continuation + 1);
    if (o.pos < o.size) {
        static constexpr uint8_t lead[4] = {0, 0xC0, 0xE0, 0xF0};
        // U+20AC has two continuation bytes: 0xe0 | 0x02, then 0x80 | 0x02 and 0x80 | 0x2c, giving
        // e2 82 ac.
        o.buf[start] = static_cast<char>(lead[continuation] | (ch >> (6 * continuation)));
        for (unsigned i = 1; i <= continuation; ++i) {
            o.buf[start + i] = static_cast<char>(0x80 | ((ch >> (6 * (continuation - i))) & 0x3F));
        }
    }
    return continuation + 1;
}

void format_wide(output& o, const conversion& c, const uint16_t* s) {
    if (s == nullptr) {
        format_string(o, c, nullptr);
        return;
    }
    uint64_t limit = c.precision < 0 ? UINT64_MAX : static_cast<uint64_t>(c.precision);
    uint64_t len = wide_length(s, limit);
    put_field(o, c, len, [&] {
        uint64_t done = 0;
        while (done < len) {
            uint32_t ch = unit_at(s++);
            if (is_high_surrogate(ch) && is_low_surrogate(unit_at(s))) {
                // 0xd83d followed by 0xde00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
                ch = 0x10000 + ((ch - 0xD800) << 10) + (unit_at(s) - 0xDC00u);
                ++s;
            } else if (is_high_surrogate(ch) || is_low_surrogate(ch)) {
                ch = 0xFFFD;
            }
            done += put_utf8(o, ch);
        }
    });
}

// Puts the digits in scratch, then reduces the padding rules to two numbers: precision, the digit
// count with leading zeros, and width, the room left after sign and prefix. For "%#06x" of 0x2a
// the width is 6 - 2 = 4, zero fill raises the precision from 2 to 4, and the result is 0x002a.
void format_number(output& o, conversion c, uint64_t value, unsigned base) {
    char sign = 0;
    if (c.flags & flag_signed) {
        if (static_cast<int64_t>(value) < 0) {
            // Unsigned negation also works for the lowest 64-bit value, whose magnitude 2^63 no
            // int64_t can hold.
            value = 0 - value;
            sign = '-';
        } else if (c.flags & flag_plus) {
            sign = '+';
        } else if (c.flags & flag_space) {
            sign = ' ';
        }
    }
    int64_t width = c.width;
    if (sign) --width;

    char scratch[scratch_size];
    char* end = scratch + scratch_size;
    bool lower = c.flags & flag_lower;
    char* text = base == 10  ? format_decimal(end, value)
                 : base == 8 ? format_power_of_two(end, value, 3, false)
                             : format_power_of_two(end, value, 4, lower);
    int64_t len = end - text;

    int64_t precision = c.precision < 0 ? 1 : c.precision;
    if (precision < len) precision = len;
    bool hex_prefix = false;
    if (c.flags & flag_alt) {
        if (base == 8) {
            // The octal marker is one leading 0, added only when the precision does not already
            // force one: 8 prints as 010.
            if (precision == len) ++precision;
        } else if (base == 16 && precision > 0) {
            width -= 2;
            hex_prefix = true;
        }
    }
    if ((c.flags & flag_zero) && width > precision) precision = width;

    int64_t padding = width - precision;
    if (!(c.flags & flag_left)) put_repeated(o, ' ', padding);
    if (sign) put(o, sign);
    if (hex_prefix) {
        put(o, '0');
        put(o, lower ? 'x' : 'X');
    }
    put_repeated(o, '0', precision - len);
    put_text(o, text, static_cast<uint64_t>(len));
    if (c.flags & flag_left) put_repeated(o, ' ', padding);
}

// Arguments narrower than int arrive promoted to int, so h and hh read an int and cut it back: 300
// with "%hhd" prints as 44.
int64_t read_signed(va_list* args, qualifier q) {
    switch (q) {
        case qualifier::hh: return static_cast<int8_t>(va_arg(*args, int));
        case qualifier::h: return static_cast<int16_t>(va_arg(*args, int));
        case qualifier::l: return va_arg(*args, long);
        case qualifier::ll: return va_arg(*args, long long);
        case qualifier::none: break;
    }
    return va_arg(*args, int);
}

uint64_t read_unsigned(va_list* args, qualifier q) {
    switch (q) {
        case qualifier::hh: return static_cast<uint8_t>(va_arg(*args, unsigned));
        case qualifier::h: return static_cast<uint16_t>(va_arg(*args, unsigned));
        case qualifier::l: return va_arg(*args, unsigned long);
        case qualifier::ll: return va_arg(*args, unsigned long long);
        case qualifier::none: break;
    }
    return va_arg(*args, unsigned);
}

// One conversion after its "%"; false when it is not one this knows.
bool format_conversion(output& o, const char** format, va_list* args) {
    const char* f = *format;
    conversion c{0, 0, -1, qualifier::none};

    for (;; ++f) {
        if (*f == '-')
            c.flags |= flag_left;
        else if (*f == '+')
            c.flags |= flag_plus;
        else if (*f == ' ')
            c.flags |= flag_space;
        else if (*f == '#')
            c.flags |= flag_alt;
        else if (*f == '0')
            c.flags |= flag_zero;
        else
            break;
    }

    int width = format_read_count(&f, args);
    if (width < 0) {
        c.flags |= flag_left;
        // INT32_MIN has no positive int counterpart, so it becomes the largest width.
        width = width == INT32_MIN ? count_max : -width;
    }
    c.width = width;
    // Left alignment cancels zero fill, since format_number would otherwise use up the padding as
    // leading zeros.
    if (c.flags & flag_left) c.flags &= ~flag_zero;

    if (*f == '.') {
        ++f;
        int precision = format_read_count(&f, args);
        // A negative precision from "*" counts as absent and leaves zero fill on.
        if (precision >= 0) {
            c.precision = precision;
            c.flags &= ~flag_zero;
        }
    }

    if (*f == 'h' || *f == 'l') {
        char letter = *f++;
        bool doubled = *f == letter;
        if (doubled) ++f;
        if (letter == 'h')
            c.qual = doubled ? qualifier::hh : qualifier::h;
        else
            c.qual = doubled ? qualifier::ll : qualifier::l;
    }

    switch (*f) {
        case 'c': {
            int value = va_arg(*args, int);
            if (c.qual == qualifier::l) {
                c.flags |= flag_wide;
                // The 0 unit ends the text and is also what a lone high surrogate finds when its
                // partner is looked for.
                uint16_t unit[2] = {static_cast<uint16_t>(value), 0};
                format_wide(o, c, unit);
            } else {
                char byte = static_cast<char>(value);
                put_field(o, c, 1, [&] { put(o, byte); });
            }
            break;
        }
        case 's':
            if (c.qual == qualifier::l) {
                c.flags |= flag_wide;
                format_wide(o, c, va_arg(*args, const uint16_t*));
            } else {
                format_string(o, c, va_arg(*args, const char*));
            }
            break;
        case 'p':
            if (c.precision < 0) c.precision = 16;
            c.flags |= flag_lower;
            format_number(o, c, reinterpret_cast<uintptr_t>(va_arg(*args, void*)), 16);
            break;
        case 'd':
        case 'i':
            c.flags |= flag_signed;
            format_number(o, c, static_cast<uint64_t>(read_signed(args, c.qual)), 10);
            break;
        case 'u': format_number(o, c, read_unsigned(args, c.qual), 10); break;
        case 'o': format_number(o, c, read_unsigned(args, c.qual), 8); break;
        case 'x':
            c.flags |= flag_lower;
            format_number(o, c, read_unsigned(args, c.qual), 16);
            break;
        case 'X': format_number(o, c, read_unsigned(args, c.qual), 16); break;
        default: return false;
    }
    *format = f + 1;
    return true;
}

}  // namespace

int bounded_vformat(char* buf, uint64_t size, const char* format, va_list caller_args) {
    va_list args;
    // On x86-64 a va_list parameter is an array decayed to a pointer, so its address is not a
    // va_list*. The local copy is a real va_list, which the helpers advance through its address.
    va_copy(args, caller_args);
    output o{buf, size, 0};

    const char* f = format;
    while (*f != 0) {
        if (*f != '%') {
            put(o, *f++);
            continue;
        }
        ++f;
        if (*f == '%') {
            put(o, '%');
            ++f;
            continue;
        }
        // The type of an unknown conversion's argument is not known either, so no later argument
        // could be fetched reliably.
        if (!format_conversion(o, &f, &args)) break;
    }
    va_end(args);

    // With size 8, 20 bytes of output put the 0 in buf[7], over the last byte stored, while 3
    // bytes put it in buf[3].
    if (size > 0) buf[o.pos < size - 1 ? o.pos : size - 1] = 0;
    return o.pos > static_cast<uint64_t>(count_max) ? count_max : static_cast<int>(o.pos);
}

int bounded_format(char* buf, uint64_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = bounded_vformat(buf, size, format, args);
    va_end(args);
    return n;
}

}  // namespace boot
