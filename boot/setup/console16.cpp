// Serial console of the setup stage, from "earlyprintk" or "console".
#include "setup.h"
#include "setup_arch.h"

namespace {

constexpr uint16_t serial_port_table[2] = {0x3f8, 0x2f8};
constexpr uint32_t UART_DIVISOR_BASE = 115200;
constexpr int32_t UART_DEFAULT_BAUD = 9600;
constexpr uint8_t UART_LCR_DLAB = 0x80;

bool starts_with(const char* s, const char* prefix) {
    return setup16::strncmp(s, prefix, setup16::strnlen(prefix, 64)) == 0;
}

uint8_t in(uint16_t port) { return setup_port_hooks.in_byte(port); }
void out(uint8_t v, uint16_t port) { setup_port_hooks.out_byte(v, port); }

int32_t read_back_baud(uint16_t port) {
    const uint8_t c = in(static_cast<uint16_t>(port + 3));
    out(static_cast<uint8_t>(c | UART_LCR_DLAB), static_cast<uint16_t>(port + 3));
    const uint8_t low = in(port);
    const uint8_t high = in(static_cast<uint16_t>(port + 1));
    out(c, static_cast<uint16_t>(port + 3));
    const uint32_t divisor = uint32_t(high) << 8 | low;
    return divisor != 0 ? static_cast<int32_t>(UART_DIVISOR_BASE / divisor) : 0;
}

void from_earlyprintk(uint32_t line) {
    char v[32];
    if (setup_cmdline_value(line, "earlyprintk", v, sizeof v) <= 0) return;
    uint32_t port = 0;
    const char* pos;
    if (starts_with(v, "serial")) {
        port = serial_port_table[0];
        if (v[6] == ',' && starts_with(v + 7, "0x")) {
            char* end;
            const uint32_t p = setup16::parse_unsigned(v + 7, &end, 16);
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
    if (starts_with(pos, "ttyS")) {
        port = serial_port_table[pos[4] == '1' ? 1 : 0];
        pos += pos[4] != 0 ? 5 : 4;  // never past the value's end
    }
baud:
    if (*pos == ',') ++pos;
    int32_t baud = static_cast<int32_t>(setup16::parse_unsigned(pos, nullptr, 0));
    if (baud == 0) baud = UART_DEFAULT_BAUD;
    if (port != 0) setup_serial_setup(static_cast<uint16_t>(port), baud);
}

void from_console(uint32_t line) {
    char v[64];
    if (setup_cmdline_value(line, "console", v, sizeof v) <= 0) return;
    const char* text;
    if (starts_with(v, "uart8250,io,"))
        text = v + 12;
    else if (starts_with(v, "uart,io,"))
        text = v + 8;
    else
        return;
    char* end;
    const auto port = static_cast<uint16_t>(setup16::parse_unsigned(text, &end, 0));
    if (port == 0) return;
    const int32_t baud =
        *end == ',' ? static_cast<int32_t>(setup16::parse_unsigned(end + 1, nullptr, 0)) : read_back_baud(port);
    setup_serial_setup(port, baud);
}

}  // namespace

void setup_serial_setup(uint16_t port, int32_t baud) {
    out(3, static_cast<uint16_t>(port + 3));
    out(0, static_cast<uint16_t>(port + 1));
    out(0, static_cast<uint16_t>(port + 2));
    out(3, static_cast<uint16_t>(port + 4));
    // No rate (0, or a divisor read back as 0) gives the default rate; a rate
    // above the divisor base gives the fastest divisor rather than 0.
    if (baud <= 0) baud = UART_DEFAULT_BAUD;
    uint32_t divisor = UART_DIVISOR_BASE / static_cast<uint32_t>(baud);
    if (divisor == 0) divisor = 1;
    const uint8_t c = in(static_cast<uint16_t>(port + 3));
    out(static_cast<uint8_t>(c | UART_LCR_DLAB), static_cast<uint16_t>(port + 3));
    out(static_cast<uint8_t>(divisor & 0xff), port);
    out(static_cast<uint8_t>(divisor >> 8), static_cast<uint16_t>(port + 1));
    out(static_cast<uint8_t>(c & 0x7f), static_cast<uint16_t>(port + 3));
    setup_serial_base = port;
}

void setup_console_options() {
    const uint32_t line = setup_cmdline_address();
    if (line == 0) return;
    from_earlyprintk(line);
    if (setup_serial_base == 0) from_console(line);
}
