#pragma once
#include <stdarg.h>
#include <stdint.h>

// Bounded formatter: formats into buf[0..size), always terminates what it
// stored (when size > 0) and returns the length the full output has
// (saturated at INT32_MAX). Conversions: c s p d i u o x X %%, with "l"
// making c and s take UTF-16 text, which is stored as UTF-8. Formatting
// stops at the first conversion it does not know.

namespace boot {

int bounded_vformat(char* buf, uint64_t size, const char* format, va_list args);
[[gnu::format(printf, 3, 4)]] int bounded_format(char* buf, uint64_t size, const char* format, ...);

}  // namespace boot
