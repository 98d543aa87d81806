#pragma once
#include <stdint.h>

// Cache-line operations. Real instructions in the image
// (boot/arch/x86/cache.cpp); host tests link a recording fake
// (tests/fakes/fake_boot_image.cpp).

namespace arch {

// Orders every earlier load and store before every later one.
void mfence();
// Writes back and invalidates the cache line holding addr.
void clflush(uint64_t addr);

}  // namespace arch
