#pragma once
#include <string>

#include "uart16550.h"

// Capture of the real early console: a 16550 model on the first serial
// port, reached through the arch fake and the default port hooks.
namespace fake {

// Clears the console globals, installs the default port hooks, attaches a
// fresh UART model at 0x3f8 (again after a reset_arch()) and makes it the
// serial console. VGA output stays off.
void console_reset();

// What the UART carried since the last console_reset, with each "\r\n"
// shown as "\n".
std::string console_text();

// The UART model behind console_text (raw bytes, registers).
uart16550& console_uart();

}  // namespace fake
