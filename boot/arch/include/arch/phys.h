#pragma once
#include <stdint.h>

// Access to physical memory named by addresses from outside the image
// (firmware tables, loader records). The image runs on an identity map, so
// the image's definition is a cast (boot/arch/x86/phys.cpp); host tests link
// a fake that serves only the regions a test declares and fails on any other
// access (tests/fakes/fake_phys.h).

namespace arch {

// The bytes [addr, addr + len) of physical memory. Callers ask for exactly
// the bytes they are about to touch.
[[nodiscard]] void* phys_ptr(uint64_t addr, uint64_t len);

// One value of physical memory, read without alignment requirements.
template <typename T>
[[nodiscard]] T phys_read(uint64_t addr) {
    T value;
    __builtin_memcpy(&value, phys_ptr(addr, sizeof value), sizeof value);
    return value;
}

}  // namespace arch
