/*
 * Prints early boot messages on a serial port and the VGA text screen, and halts the machine on
 * fatal errors. The number, warning and fatal routines all end in console_write, which sends a
 * string to the UART when serial_base is set and then to the screen when its geometry is usable.
 * The screen cursor lives in the boot parameters' screen_info, read before and stored after each
 * write, so it carries over between calls. serial_port_setup turns serial output on by storing the
 * base port.
 */
#include "decompressor/lib/console.h"

#include <stdarg.h>

#include "arch/cpu.h"
#include "boot/boot_params.h"
#include "boot/compiler.h"
#include "boot/uart.h"
#include "decompressor/lib/cmdline.h"
#include "decompressor/lib/format.h"
#include "decompressor/lib/port_io.h"
#include "decompressor/lib/string.h"

namespace boot {

// Initialised data: the head code and paging code may print before the
// relocated entry clears the zero-initialised data.
BOOT_INIT_DATA uint32_t serial_base = 0;
BOOT_INIT_DATA uint64_t vga_memory = 0;
BOOT_INIT_DATA uint32_t vga_crtc_port = 0;
BOOT_INIT_DATA uint32_t vga_cols = 0;
BOOT_INIT_DATA uint32_t vga_lines = 0;
BOOT_INIT_DATA char fault_message_buffer[FAULT_MESSAGE_SIZE] = {};
BOOT_INIT_DATA fatal_handler fatal_error_handler = nullptr;

namespace {

// The hooks, or the plain port routines while none are installed.
uint8_t in_byte(uint16_t port) {
    return port_io_hooks.in_byte != nullptr ? port_io_hooks.in_byte(port) : port_in_byte(port);
}

void out_byte(uint8_t value, uint16_t port) {
    if (port_io_hooks.out_byte != nullptr)
        port_io_hooks.out_byte(value, port);
    else
        port_out_byte(value, port);
}


// The VGA geometry in use, or false when there is no VGA output: none
// configured, no block to keep the cursor in, or more cells than the text
// window holds.
bool vga_enabled() {
    if (vga_cols == 0 || vga_lines == 0 || boot_params_ptr == 0) return false;
    // Each cell takes two bytes: 80 by 25 needs 4000 of the window's 32768.
    return uint64_t(vga_cols) * vga_lines * 2 <= VGA_WINDOW_SIZE;
}

// The text buffer is device memory on the identity map.
uint8_t* vga_screen() { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(vga_memory)); }

// Writes only the character byte of a cell, so the attribute already there stays. The geometry
// must be nonzero, as vga_enabled checks, because the clamps below subtract 1 from it.
void vga_write(const char* s) {
    screen_info& si = current_boot_params()->screen_info;
    // A cursor left outside the screen is put on its last column or line.
    uint32_t x = si.orig_x < vga_cols ? si.orig_x : vga_cols - 1;
    uint32_t y = si.orig_y < vga_lines ? si.orig_y : vga_lines - 1;
    auto new_line = [&] {
        x = 0;
        if (y + 1 < vga_lines)
            ++y;
        else
            vga_scroll_up();
    };
    for (; *s != 0; ++s) {
        if (*s == '\n') {
            new_line();
            continue;
        }
        vga_screen()[2 * (y * vga_cols + x)] = static_cast<uint8_t>(*s);
        // Wrapping as soon as the last column is filled keeps x below vga_cols, so the next cell
        // and the hardware cursor stay on the screen.
        if (++x == vga_cols) new_line();
    }
    si.orig_x = static_cast<uint8_t>(x);
    si.orig_y = static_cast<uint8_t>(y);
    const uint32_t pos = y * vga_cols + x;
    const auto crtc = static_cast<uint16_t>(vga_crtc_port);
    out_byte(14, crtc);
    out_byte(static_cast<uint8_t>(pos >> 8), static_cast<uint16_t>(crtc + 1));
    out_byte(15, crtc);
    out_byte(static_cast<uint8_t>(pos & 0xff), static_cast<uint16_t>(crtc + 1));
}

void setup_from_earlyprintk() {
    char v[EARLYPRINTK_VALUE_SIZE];
    // -1 means no such option and 0 an empty value; both leave serial_base untouched, so "console"
    // is tried next.
    if (cmdline_option_value("earlyprintk", v, sizeof v) <= 0) return;
    const serial_choice c = earlyprintk_choice(v, parse_unsigned);
    if (c.port != 0) serial_port_setup(c.port, c.baud);
}

void setup_from_console() {
    char v[CONSOLE_VALUE_SIZE];
    if (cmdline_option_value("console", v, sizeof v) <= 0) return;
    const serial_choice c = console_choice(v, parse_unsigned, in_byte, out_byte);
    if (c.port != 0) serial_port_setup(c.port, c.baud);
}

}  // namespace

// Does not check serial_base, so callers must: 0 would send the byte to port 0. The wait for an
// empty transmit register is bounded, and the byte is sent anyway afterwards, so a port that never
// gets ready slows the boot instead of hanging it.
void serial_put_char(char c) {
    const auto base = static_cast<uint16_t>(serial_base);
    for (uint32_t i = 0; i < UART_POLL_LIMIT; ++i) {
        if (in_byte(static_cast<uint16_t>(base + 5)) & UART_LSR_THRE) break;
        arch::pause();
    }
    out_byte(static_cast<uint8_t>(c), base);
}

// On an 80 by 25 screen 3840 bytes move up by 160. Source and target overlap, hence memmove; the
// last line keeps its attributes and only its characters become spaces.
void vga_scroll_up() {
    if (vga_cols == 0 || vga_lines == 0) return;
    const uint64_t line = 2ull * vga_cols;
    uint8_t* screen = vga_screen();
    memmove(screen, screen + line, line * (vga_lines - 1));
    uint8_t* last = screen + line * (vga_lines - 1);
    for (uint32_t i = 0; i < vga_cols; ++i) last[2 * i] = ' ';
}

void console_write(const char* s) {
    if (serial_base != 0) {
        for (const char* p = s; *p != 0; ++p) {
            if (*p == '\n') serial_put_char('\r');
            serial_put_char(*p);
        }
    }
    if (vga_enabled()) vga_write(s);
}

void console_write_number(uint64_t value, uint32_t base, int32_t min_digits) {
    constexpr int32_t max_digits = 79;
    if (base < 2 || base > 16) return;
    // 79 digits and the terminator fill buf exactly; a larger min_digits would run below its
    // start. Base 2 needs at most 64 digits for the value itself.
    if (min_digits > max_digits) min_digits = max_digits;
    char buf[max_digits + 1];
    int32_t at = max_digits;
    buf[at] = 0;
    int32_t produced = 0;
    do {
        buf[--at] = "0123456789abcdef"[value % base];
        value /= base;
        ++produced;
    } while (value != 0 || produced < min_digits);
    console_write(buf + at);
}

void console_write_hex64(uint64_t value) { console_write_number(value, 16, 16); }

void warn_message(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void fatal_error(const char* message) {
    // If the handler returns, the message is still printed and the CPU halted.
    if (fatal_error_handler != nullptr) fatal_error_handler(message);
    warn_message(message);
    console_write(" -- System halted");
    for (;;) arch::hlt();
}

void fatal_error_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bounded_vformat(fault_message_buffer, FAULT_MESSAGE_SIZE, format, args);
    va_end(args);
    const uint64_t n = strnlen(fault_message_buffer, FAULT_MESSAGE_SIZE - 1);
    if (n > 0 && fault_message_buffer[n - 1] == '\n') fault_message_buffer[n - 1] = 0;
    fatal_error(fault_message_buffer);
}

void serial_port_setup(uint16_t port, int32_t baud) {
    // The UART is programmed before serial_base is stored, because console_write uses the port as
    // soon as that is nonzero.
    uart_program(port, baud, in_byte, out_byte);
    serial_base = port;
}

void console_setup_from_cmdline() {
    setup_from_earlyprintk();
    if (serial_base == 0) setup_from_console();
}

}  // namespace boot
