#pragma once
// The serial console's command-line forms and the 16550 programming, read
// and done the same way by the setup stage and the decompressor. Each stage
// passes its own number parser, parse(text, &end, base), and port access,
// in(port) and out(value, port).
#include <stdint.h>

namespace boot {

inline constexpr uint16_t SERIAL_PORTS[2] = {0x3f8, 0x2f8};
inline constexpr uint32_t UART_DIVISOR_BASE = 115200;
inline constexpr int32_t UART_DEFAULT_BAUD = 9600;
inline constexpr uint8_t UART_LCR_DLAB = 0x80;
inline constexpr uint32_t EARLYPRINTK_VALUE_SIZE = 32;
inline constexpr uint32_t CONSOLE_VALUE_SIZE = 64;

// A serial console to set up; port 0: none.
struct serial_choice {
    uint16_t port;
    int32_t baud;
};

namespace uart_detail {

inline bool has_prefix(const char* s, const char* prefix) {
    for (; *prefix != 0; ++s, ++prefix)
        if (*s != *prefix) return false;
    return true;
}

// An I/O port number beyond 16 bits names no UART: no console rather than
// the truncated port.
template <class Number>
serial_choice checked(Number port, int32_t baud) {
    if (port == 0 || port > 0xffff) return {0, 0};
    return {static_cast<uint16_t>(port), baud};
}

}  // namespace uart_detail

// The rate the UART's divisor latch is set to; 0 when the divisor is 0.
template <class In, class Out>
int32_t uart_read_back_baud(uint16_t port, In in, Out out) {
    const uint8_t c = in(static_cast<uint16_t>(port + 3));
    out(static_cast<uint8_t>(c | UART_LCR_DLAB), static_cast<uint16_t>(port + 3));
    const uint8_t low = in(port);
    const uint8_t high = in(static_cast<uint16_t>(port + 1));
    out(c, static_cast<uint16_t>(port + 3));
    const uint32_t divisor = uint32_t(high) << 8 | low;
    return divisor != 0 ? static_cast<int32_t>(UART_DIVISOR_BASE / divisor) : 0;
}

// 8N1, no interrupts, no FIFO, DTR and RTS, the divisor for baud. No rate
// (0, or a divisor read back as 0) gives the default rate; a rate above the
// divisor base gives the fastest divisor rather than 0.
template <class In, class Out>
void uart_program(uint16_t port, int32_t baud, In in, Out out) {
    out(3, static_cast<uint16_t>(port + 3));
    out(0, static_cast<uint16_t>(port + 1));
    out(0, static_cast<uint16_t>(port + 2));
    out(3, static_cast<uint16_t>(port + 4));
    if (baud <= 0) baud = UART_DEFAULT_BAUD;
    uint32_t divisor = UART_DIVISOR_BASE / static_cast<uint32_t>(baud);
    if (divisor == 0) divisor = 1;
    const uint8_t c = in(static_cast<uint16_t>(port + 3));
    out(static_cast<uint8_t>(c | UART_LCR_DLAB), static_cast<uint16_t>(port + 3));
    out(static_cast<uint8_t>(divisor & 0xff), port);
    out(static_cast<uint8_t>(divisor >> 8), static_cast<uint16_t>(port + 1));
    out(static_cast<uint8_t>(c & 0x7f), static_cast<uint16_t>(port + 3));
}

// The value of "earlyprintk": "serial" with an optional ",0x<port>" or
// ",ttyS<n>", or "ttyS<n>" alone, then an optional ",<baud>" (0 or none:
// the default rate).
template <class Parse>
serial_choice earlyprintk_choice(const char* v, Parse parse) {
    using uart_detail::has_prefix;
    using number = decltype(parse(v, nullptr, 0));  // the stage's own width
    number port = 0;
    const char* pos;
    if (has_prefix(v, "serial")) {
        port = SERIAL_PORTS[0];
        if (v[6] == ',' && has_prefix(v + 7, "0x")) {
            char* end;
            const number p = parse(v + 7, &end, 16);
            if (p != 0) {
                port = p;
                pos = end;
            } else {
                pos = v + 7;
            }
            goto baud;
        }
        pos = v[6] == ',' ? v + 7 : v + 6;
    } else {
        pos = v[0] == ',' ? v + 1 : v;
    }
    if (has_prefix(pos, "ttyS")) {
        port = SERIAL_PORTS[pos[4] == '1' ? 1 : 0];
        pos += pos[4] != 0 ? 5 : 4;  // past "ttyS" and its digit, never past the value's end
    }
baud:
    if (*pos == ',') ++pos;
    int32_t baud = static_cast<int32_t>(parse(pos, nullptr, 0));
    if (baud == 0) baud = UART_DEFAULT_BAUD;
    return uart_detail::checked(port, baud);
}

// The value of "console": "uart8250,io,<port>" or "uart,io,<port>", then an
// optional ",<baud>"; without one, the rate the UART is set to.
template <class Parse, class In, class Out>
serial_choice console_choice(const char* v, Parse parse, In in, Out out) {
    const char* text;
    if (uart_detail::has_prefix(v, "uart8250,io,"))
        text = v + 12;
    else if (uart_detail::has_prefix(v, "uart,io,"))
        text = v + 8;
    else
        return {0, 0};
    char* end;
    const serial_choice c = uart_detail::checked(parse(text, &end, 0), 0);
    if (c.port == 0) return c;
    return {c.port, *end == ',' ? static_cast<int32_t>(parse(end + 1, nullptr, 0)) : uart_read_back_baud(c.port, in, out)};
}

}  // namespace boot
