#pragma once

// Early console and fatal errors.

namespace boot {

// Prints "\n\n", the message and "\n\n" on the early console.
void warn_message(const char* message);

// Prints the message and halts for good.
[[noreturn]] void fatal_error(const char* message);

}  // namespace boot
