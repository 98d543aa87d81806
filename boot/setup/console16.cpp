// Serial console of the setup stage, from "earlyprintk" or "console".
#include "boot/uart.h"
#include "setup.h"
#include "setup_arch.h"

namespace {

// Closures rather than function pointers: the calls inline, which the
// stage's size needs.
constexpr auto in = [](uint16_t port) { return setup_port_hooks.in_byte(port); };
// Value first, port second: swapped arguments would still compile and be converted silently.
constexpr auto out = [](uint8_t v, uint16_t port) { setup_port_hooks.out_byte(v, port); };
constexpr auto parse = [](const char* s, char** end, unsigned base) { return setup16::parse_unsigned(s, end, base); };

void from_earlyprintk(uint32_t line) {
    char v[boot::EARLYPRINTK_VALUE_SIZE];
    // A result of zero or less, so an empty value too, leaves the console unconfigured.
    if (setup_cmdline_value(line, "earlyprintk", v, sizeof v) <= 0) return;
    const boot::serial_choice c = boot::earlyprintk_choice(v, parse);
    if (c.port != 0) setup_serial_setup(c.port, c.baud);
}

void from_console(uint32_t line) {
    char v[boot::CONSOLE_VALUE_SIZE];
    if (setup_cmdline_value(line, "console", v, sizeof v) <= 0) return;
    const boot::serial_choice c = boot::console_choice(v, parse, in, out);
    if (c.port != 0) setup_serial_setup(c.port, c.baud);
}

}  // namespace

void setup_serial_setup(uint16_t port, int32_t baud) {
    // The port is programmed before setup_serial_base is set, because a nonzero base is what makes
    // put_one start sending to it.
    boot::uart_program(port, baud, in, out);
    setup_serial_base = port;
}

void setup_console_options() {
    const uint32_t line = setup_cmdline_address();
    if (line == 0) return;
    from_earlyprintk(line);
    // earlyprintk takes precedence: console is consulted only if the first lookup selected no
    // port.
    if (setup_serial_base == 0) from_console(line);
}
