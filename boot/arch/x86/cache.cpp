// The cache-line operations of arch/cache.h as x86-64 instructions.
#include "arch/cache.h"

namespace arch {

void mfence() { asm volatile("mfence" : : : "memory"); }

void clflush(uint64_t addr) { asm volatile("clflush (%0)" : : "r"(addr) : "memory"); }

}  // namespace arch
