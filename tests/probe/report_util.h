#pragma once
// What the probe's report files share: reading physical memory, printing
// "PROBE key=value" lines, and finding a UEFI configuration table.
#include <stdint.h>

#include "boot/boot_params.h"

namespace probe {

// Whether [addr, addr + len) is mapped; the probe's serial output.
using readable_fn = bool (*)(uint64_t addr, uint64_t len);
using put_fn = void (*)(const char* text);

template <typename T>
T peek(uint64_t addr) {
    T v;
    asm("" : "+r"(addr));  // a physical address, not an object the compiler knows
    __builtin_memcpy(&v, reinterpret_cast<const void*>(addr), sizeof v);
    return v;
}

struct out {
    put_fn put;

    void hex(uint64_t v) const;
    void dec(uint64_t v) const;
    void key(const char* k) const;                // "PROBE k="
    void key_n(const char* k, uint64_t n) const;  // "PROBE k.n="
    void fact(const char* k, uint64_t v) const;   // "PROBE k=0x..." and the line end
    // Values in hexadecimal separated by commas, then the end of the line.
    void list(const uint64_t* v, unsigned n) const;
};

// The configuration table with this GUID (16 bytes in memory order) among
// those of the system table efi_info names, in the firmware's own layout:
// its address, 0 when not listed, 1 when the tables cannot be read.
uint64_t find_config_table(const boot::efi_info& ei, readable_fn readable, const uint8_t* guid);

}  // namespace probe
