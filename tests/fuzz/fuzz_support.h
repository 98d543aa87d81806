#pragma once
// What the fuzz targets share: a property the code is held to (a violation
// names itself on stderr and aborts, and libFuzzer keeps the input), and the
// byte sum of firmware tables.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

inline void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "property violated: %s\n", what);
        abort();
    }
}

inline uint8_t byte_sum(const uint8_t* p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
    return s;
}
