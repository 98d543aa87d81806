// C-linkage symbols that the linked LZ4 decoder imports besides the memory
// routines (libc_symbols.cpp).
#include <stddef.h>

#include "decompressor/lib/console.h"

extern "C" {

// The decoder's stack-protector check failed: its stack was overwritten.
[[noreturn]] void __stack_chk_fail() { boot::fatal_error("LZ4 decoder: stack protector tripped"); }

// Referenced by liblz4's context allocators, which the block decoder never
// calls; the image has no allocator behind them.
void* calloc(size_t, size_t) { return nullptr; }
void free(void*) {}
}
