// The sound form of the fpu_* fixtures: the same kind of work in integers.
#include <stdint.h>

uint64_t scale(uint64_t value, uint64_t factor) { return value * factor + value / 2; }

void copy_words(uint64_t* dst, const uint64_t* src, unsigned n) {
    for (unsigned i = 0; i < n; ++i) dst[i] = src[i] ^ (src[i] >> 3);
}
