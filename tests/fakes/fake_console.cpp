/*
 * Routes the early console's output into a UART model held in memory and hands back what was sent
 * as text. console_reset() has to run first, since it attaches the model to the fake ports and
 * points the serial console at it.
 */
#include "fake_console.h"

#include <cstring>
#include <stdexcept>

#include "boot/uart.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/port_io.h"
#include "fake_arch.h"

namespace fake {

uart16550& console_uart() {
    static uart16550 uart;
    return uart;
}

void console_reset() {
    boot::serial_base = 0;
    boot::vga_memory = 0;
    boot::vga_crtc_port = 0;
    boot::vga_cols = 0;
    boot::vga_lines = 0;
    std::memset(boot::fault_message_buffer, 0, sizeof boot::fault_message_buffer);
    boot::fatal_error_handler = nullptr;
    boot::port_io_hooks = {boot::port_in_byte, boot::port_out_byte, boot::port_out_word};

    constexpr uint16_t port = boot::SERIAL_PORTS[0];
    console_uart() = uart16550{};
    try {
        attach_device(port, 8, console_uart());
    } catch (const std::logic_error&) {
        // Still attached from the previous reset: the claim names the same
        // object, which was just renewed.
    }
    boot::serial_base = port;
}

std::string console_text() {
    const std::string raw = console_uart().transmitted_and_pending();
    std::string text;
    // Only a '\r' directly before a '\n' is dropped: "a\r\nb\r" becomes "a\nb\r".
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text += raw[i];
    return text;
}

}  // namespace fake
