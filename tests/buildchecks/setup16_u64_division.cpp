// 64-bit division in 16-bit code: needs libgcc's helpers, which the setup
// link does not have.
#include <stdint.h>

extern "C" uint64_t setup16_quotient(uint64_t a, uint64_t b) { return a / b; }
extern "C" uint64_t setup16_remainder(uint64_t a, uint64_t b) { return a % b; }

extern "C" void setup16_entry() {}
