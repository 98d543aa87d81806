#pragma once
// Text on COM1 for the programs that run in the guest (the probe and the
// test loader): polled.
#include <stdint.h>

namespace com1 {

inline constexpr uint16_t PORT = 0x3f8;

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

// 115200 baud, 8N1, FIFO on, no interrupts.
inline void init() {
    outb(PORT + 1, 0x00);  // no interrupts
    outb(PORT + 3, 0x80);  // divisor latch
    outb(PORT + 0, 0x01);  // 115200 baud
    outb(PORT + 1, 0x00);
    outb(PORT + 3, 0x03);  // 8N1
    outb(PORT + 2, 0x07);  // FIFO on, cleared
    outb(PORT + 4, 0x03);  // DTR, RTS
}

inline void put_char(char c) {
    for (unsigned spin = 0; spin < 1000000 && !(inb(PORT + 5) & 0x20); ++spin) {}
    outb(PORT, static_cast<uint8_t>(c));
}

inline void put(const char* s) {
    while (*s) put_char(*s++);
}

// "0x" and the value's hex digits, no leading zeros.
inline void put_hex(uint64_t v) {
    put("0x");
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xf) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(v >> shift) & 0xf]);
}

}  // namespace com1
