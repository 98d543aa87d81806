// C-linkage memory routines of the image: the compiler emits calls to these
// for structure copies, and the linked LZ4 decoder imports them.
#include <stddef.h>

#include "decompressor/lib/string.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return boot::memcpy(dst, src, n); }
void* memmove(void* dst, const void* src, size_t n) { return boot::memmove(dst, src, n); }
void* memset(void* dst, int value, size_t n) { return boot::memset(dst, value, n); }
}
