#pragma once
#include <stdint.h>

// Address and word helpers of the stub's firmware calls.

namespace efi::words {

template <typename T>
T* at(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
inline uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// A pointer handed to 32-bit firmware: buffers of that world lie below 4 GiB.
inline uint32_t word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }
inline uint32_t hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

}  // namespace efi::words
