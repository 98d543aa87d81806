#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "fake_firmware.h"

// What the units' service code shares (not for tests): firmware memory as
// host pointers, the 32-bit argument words, and the fault check of a
// native entry.
namespace fakefw {

template <typename T>
T* at(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
inline uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

inline bool same_guid(const efi::efi_guid_t& a, const efi::efi_guid_t& b) { return std::memcmp(&a, &b, 16) == 0; }

// A NUL-terminated UTF-16 string, at most `limit` units.
inline std::u16string wide_string(const efi::char16* s, size_t limit) {
    std::u16string out;
    for (size_t i = 0; s[i] != 0 && i < limit; ++i) out += static_cast<char16_t>(s[i]);
    return out;
}

// 32-bit form: a word as a pointer, the UINTN it points at, and what a
// 32-bit firmware's store of a UINTN does (four bytes, nothing more).
inline void* p32(uint32_t w) { return reinterpret_cast<void*>(static_cast<uintptr_t>(w)); }
inline uint32_t load32(uint32_t w) {
    uint32_t v;
    std::memcpy(&v, p32(w), 4);
    return v;
}
inline void store32(uint32_t w, uint64_t v) {
    const uint32_t x = static_cast<uint32_t>(v);
    std::memcpy(p32(w), &x, 4);
}
// A 64-bit argument passed as two words.
inline uint64_t pair(uint32_t low, uint32_t high) { return low | (static_cast<uint64_t>(high) << 32); }

// Fault check and call count at the top of a native entry.
#define FAULT_POINT(svc)                                                                                               \
    efi::efi_status fault_status;                                                                                      \
    if (active().faulted(service::svc, &fault_status)) return fault_status

}  // namespace fakefw
