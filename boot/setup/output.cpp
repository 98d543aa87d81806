// Output of the setup stage: BIOS teletype, and the serial port when one is
// configured; the stage's own unbounded formatter.
#include <stdarg.h>

#include "setup.h"
#include "setup_arch.h"

namespace {

// Formats text and sends it to the screen and, once setup_serial_base is nonzero, to the serial
// port as well. setup_printf has setup_vsprintf build the whole string in a static buffer, with
// number() laying out the integers, and then passes it to setup_puts. From there each character
// goes through setup_putchar to put_one, which makes the BIOS call before the serial write.
constexpr uint32_t UART_LSR = 5;
constexpr uint8_t UART_LSR_THRE = 0x20;
constexpr uint32_t UART_POLL_LIMIT = 0xffff;

void put_one(uint8_t ch) {
    bios_registers r;
    bios_registers_init(&r);
    r.ebx = 0x0007;
    r.ecx = 0x0001;
    r.eax = 0x0e00 | ch;
    bios_call(BIOS_INT_VIDEO, &r, nullptr);
    if (setup_serial_base == 0) return;
    const auto base = static_cast<uint16_t>(setup_serial_base);
    // The wait is bounded so that a port which never reports ready cannot hang the boot; the byte
    // is written even after the limit.
    for (uint32_t i = 0; i < UART_POLL_LIMIT; ++i) {
        if (setup_port_hooks.in_byte(static_cast<uint16_t>(base + UART_LSR)) & UART_LSR_THRE) break;
        setup_arch::pause();
    }
    setup_port_hooks.out_byte(ch, base);
}

constexpr int ZEROPAD = 1, SIGN = 2, PLUS = 4, SPACE = 8, LEFT = 16, SMALL = 32, SPECIAL = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int skip_atoi(const char** s) {
    int i = 0;
    while (is_digit(**s)) i = i * 10 + *((*s)++) - '0';
    return i;
}

// Writes num at str and returns the position after it, with no terminator. The width in size is
// first reduced by sign, prefix and digits, and what remains is padding. For -42 with "%05d", size
// goes 5, 4, 2: the sign comes first, then two zeros, then the digits, giving "-0042".
char* number(char* str, uint32_t num, unsigned base, int size, int precision, int type) {
    static const char digits[] = "0123456789ABCDEF";
    // Setting 0x20 turns 'A'-'F' and 'X' into lower case and leaves '0'-'9' unchanged, since those
    // already have that bit.
    const char locase = (type & SMALL) ? 0x20 : 0;
    if (type & LEFT) type &= ~ZEROPAD;
    const char c = (type & ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (type & SIGN) {
        if (static_cast<int32_t>(num) < 0) {
            sign = '-';
            // Unsigned negation also handles the most negative value: 0x80000000 stays itself and
            // prints as 2147483648 after the sign.
            num = 0u - num;
            size--;
        } else if (type & PLUS) {
            sign = '+';
            size--;
        } else if (type & SPACE) {
            sign = ' ';
            size--;
        }
    }
    if (type & SPECIAL) size -= base == 16 ? 2 : (base == 8 ? 1 : 0);
    // Digits are collected lowest first and copied out backwards. Base 8 is the longest case, 11
    // digits for 32 bits.
    char tmp[36];
    int i = 0;
    if (num == 0) {
        tmp[i++] = '0';
    } else {
        // base is 8, 10 or 16: 32-bit division only.
        while (num != 0) {
            tmp[i++] = static_cast<char>(digits[num % base] | locase);
            num /= base;
        }
    }
    // Precision becomes the digit count to print, at least the real number of digits, which also
    // absorbs the -1 that stands for no precision.
    if (i > precision) precision = i;
    size -= precision;
    // Of the padding loops only one does any work: spaces before the sign, fill after the prefix,
    // or trailing spaces for LEFT. A loop that has run leaves size negative, so the later ones
    // stop at once.
    if (!(type & (ZEROPAD | LEFT)))
        while (size-- > 0) *str++ = ' ';
    if (sign) *str++ = sign;
    if (type & SPECIAL) {
        if (base == 8) {
            *str++ = '0';
        } else if (base == 16) {
            *str++ = '0';
            *str++ = static_cast<char>('X' | locase);
        }
    }
    if (!(type & LEFT))
        while (size-- > 0) *str++ = c;
    while (i < precision--) *str++ = '0';
    while (i-- > 0) *str++ = tmp[i];
    while (size-- > 0) *str++ = ' ';
    return str;
}

}  // namespace

void setup_putchar(int ch) {
    // The carriage return goes first, as a line feed alone would not bring the cursor back to
    // column 0.
    if (ch == '\n') put_one('\r');
    put_one(static_cast<uint8_t>(ch));
}

void setup_puts(const char* s) {
    for (; *s != 0; ++s) setup_putchar(static_cast<uint8_t>(*s));
}

// Returns the length without the terminating NUL. There is no size argument, so buf must have room
// for the complete result.
int setup_vsprintf(char* buf, const char* fmt, va_list args) {
    char* str = buf;
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            *str++ = *fmt;
            continue;
        }
        int flags = 0;
        for (;;) {
            ++fmt;
            if (*fmt == '-')
                flags |= LEFT;
            else if (*fmt == '+')
                flags |= PLUS;
            else if (*fmt == ' ')
                flags |= SPACE;
            else if (*fmt == '#')
                flags |= SPECIAL;
            else if (*fmt == '0')
                flags |= ZEROPAD;
            else
                break;
        }
        int field_width = -1;
        if (is_digit(*fmt)) {
            field_width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            field_width = va_arg(args, int);
            // A negative width taken from the arguments means left-justify within its absolute
            // value.
            if (field_width < 0) {
                field_width = -field_width;
                flags |= LEFT;
            }
        }
        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt))
                precision = skip_atoi(&fmt);
            else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            }
            // A bare "." and a negative "*" argument both count as precision 0, so "%.s" prints
            // nothing.
            if (precision < 0) precision = 0;
        }
        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

        unsigned base = 10;
        switch (*fmt) {
            case 'c':
                if (!(flags & LEFT))
                    while (--field_width > 0) *str++ = ' ';
                *str++ = static_cast<char>(va_arg(args, int));
                while (--field_width > 0) *str++ = ' ';
                continue;
            case 's': {
                const char* s = va_arg(args, const char*);
                // A precision caps the scan as well as the output, so "%.4s" can print from an
                // array that has no terminator.
                const int len =
                    static_cast<int>(setup16::strnlen(s, precision < 0 ? ~size_t(0) >> 1 : size_t(precision)));
                if (!(flags & LEFT))
                    while (len < field_width--) *str++ = ' ';
                for (int i = 0; i < len; ++i) *str++ = *s++;
                while (len < field_width--) *str++ = ' ';
                continue;
            }
            case 'p':
                // Without a width, a pointer is zero-filled to 8 digits: 0x1234 prints as
                // 00001234.
                if (field_width == -1) {
                    field_width = 2 * static_cast<int>(sizeof(uint32_t));
                    flags |= ZEROPAD;
                }
                str = number(str, static_cast<uint32_t>(va_arg(args, uintptr_t)), 16, field_width, precision, flags);
                continue;
            case 'n': *va_arg(args, int*) = static_cast<int>(str - buf); continue;
            case '%': *str++ = '%'; continue;
            case 'o': base = 8; break;
            case 'x': flags |= SMALL; [[fallthrough]];
            case 'X': base = 16; break;
            case 'd':
            case 'i': flags |= SIGN; break;
            case 'u': break;
            default:
                *str++ = '%';
                // An unknown conversion is copied out with its percent sign. If the format ends
                // here, stepping back lets the loop's own increment land on the terminator instead
                // of passing it.
                if (*fmt)
                    *str++ = *fmt;
                else
                    --fmt;
                continue;
        }
        uint32_t num;
        if (qualifier == 'h') {
            // Short arguments arrive promoted to int, so they are cut to 16 bits and sign-extended
            // only for signed conversions: 0xffff prints as -1 with "%hd" and 65535 with "%hu".
            num = static_cast<uint16_t>(va_arg(args, int));
            if (flags & SIGN) num = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(num)));
        } else {
            num = va_arg(args, unsigned);
        }
        str = number(str, num, base, field_width, precision, flags);
    }
    *str = 0;
    return static_cast<int>(str - buf);
}

int setup_sprintf(char* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = setup_vsprintf(buf, fmt, args);
    va_end(args);
    return n;
}

// Not on the stack: a loader that gives no stack of its own leaves the stage
// only 0x400 bytes of it, which this buffer alone would fill.
static char printf_buffer[1024];

// The complete text, including its NUL, must fit the 1024-byte buffer, which every call reuses.
int setup_printf(const char* fmt, ...) {
    char* buf = printf_buffer;
    va_list args;
    va_start(args, fmt);
    const int n = setup_vsprintf(buf, fmt, args);
    va_end(args);
    setup_puts(buf);
    return n;
}
