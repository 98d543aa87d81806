#pragma once
#include <stdint.h>

// Early console of the decompressor: a polled 16550 serial port and the VGA
// text screen, written together, and the warning and fatal-error routines.
// Nothing is printed until serial_base or the VGA globals are set.

namespace boot {

// Base port of the serial console (used as 16 bits); 0 = no serial output.
extern uint32_t serial_base;
// Text buffer (0xb8000, or 0xb0000 in monochrome mode 7).
extern uint64_t vga_memory;
// CRT controller index port (low 16 bits); the data port is the next one.
extern uint32_t vga_crtc_port;
// Text geometry; either 0 = no VGA output.
extern uint32_t vga_cols;
extern uint32_t vga_lines;

inline constexpr uint32_t FAULT_MESSAGE_SIZE = 1024;
extern char fault_message_buffer[FAULT_MESSAGE_SIZE];

// Size of the VGA text window at either buffer address: a geometry whose
// cells do not fit in it gives no VGA output.
inline constexpr uint64_t VGA_WINDOW_SIZE = 0x8000;

inline constexpr uint8_t UART_LSR_THRE = 0x20;
inline constexpr uint32_t UART_POLL_LIMIT = 0xffff;

void console_write(const char* s);
// value in base (2..16, lower-case digits), at least min_digits digits.
void console_write_number(uint64_t value, uint32_t base, int32_t min_digits);
// 16 hex digits, no prefix.
void console_write_hex64(uint64_t value);

// Prints "\n\n", the message and "\n\n" on the early console.
void warn_message(const char* message);

// Prints the message and " -- System halted", then halts for good; while
// fatal_error_handler is set, hands the message to it first (the UEFI stub
// leaves to the firmware through it).
[[noreturn]] void fatal_error(const char* message);
using fatal_handler = void (*)(const char* message);
extern fatal_handler fatal_error_handler;

// Formats with bounded_vformat into fault_message_buffer (one trailing
// newline dropped) and ends in fatal_error.
[[noreturn, gnu::format(printf, 1, 2)]] void fatal_error_format(const char* format, ...);

// Programs the UART at port (8N1, no interrupts, no FIFO, DTR and RTS) for
// baud and makes it the serial console.
void serial_port_setup(uint16_t port, int32_t baud);
// Configures the serial console from "earlyprintk", else "console".
void console_setup_from_cmdline();

void serial_put_char(char c);
void vga_scroll_up();

}  // namespace boot
