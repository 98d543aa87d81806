#pragma once
#include <stdint.h>

#include "efistub/firmware.h"
#include "efistub/words.h"

// Calls of protocol members in the firmware's layout: 8-byte slots natively,
// 4-byte slots behind the thunk, after `offset` bytes of fixed-width header
// (a UINT64 Revision is 8 bytes in both layouts).

namespace efi::protocol {

inline uint64_t member(uint64_t instance, uint64_t offset, unsigned index) {
    if (firmware_native()) return *words::at<uint64_t>(instance + offset + 8 * index);
    return *words::at<uint32_t>(instance + offset + 4 * index);
}

// Calls a native member with the x64 convention.
template <typename... Args>
efi_status call_native(uint64_t function, Args... args) {
    using fn = efi_status(EFIAPI*)(Args...);
    return reinterpret_cast<fn>(static_cast<uintptr_t>(function))(args...);
}

// Calls a 32-bit member through the thunk and widens its status.
inline efi_status call32(uint64_t function, uint32_t w0 = 0, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0,
                         uint32_t w4 = 0, uint32_t w5 = 0, uint32_t w6 = 0, uint32_t w7 = 0) {
    return widen_status32(efi_thunk32(words::lo(function), w0, w1, w2, w3, w4, w5, w6, w7));
}

// The 32-bit firmware's store of a UINTN or pointer fills only the low half
// of an out-value (none when p is null).
inline void clear_high(uint64_t* p) {
    if (p != nullptr) *p &= 0xffffffffu;
}

}  // namespace efi::protocol
