/*
 * Wraps the reads of control registers, model-specific registers and the IDT register, and the
 * final halt, as inline functions for code running in ring 0.
 */
#pragma once
// Privileged operations of the probe (image only).
#include <stdint.h>

#include "com1.h"

namespace probe {

using com1::inb;
using com1::outb;
inline uint64_t read_cr3() {
    uint64_t v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}
inline uint64_t read_cr4() {
    uint64_t v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}
inline uint64_t rdmsr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
// sidt stores 10 contiguous bytes; without packing, base would sit at offset 8 instead of 2.
struct [[gnu::packed]] descriptor_table {
    uint16_t limit;
    uint64_t base;
};
inline descriptor_table read_idtr() {
    descriptor_table d;
    asm volatile("sidt %0" : "=m"(d));
    return d;
}
[[noreturn]] inline void halt_forever() {
    // A non-maskable interrupt can end hlt, hence the loop.
    for (;;) asm volatile("cli; hlt");
}

}  // namespace probe
