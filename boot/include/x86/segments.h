#pragma once
// Segment descriptors: access-byte and flag bits, and the 8-byte GDT entry
// they make. Values only; the boot GDTs' layouts are in boot/gdt.h.

#ifndef __ASSEMBLER__
#include <stdint.h>

namespace x86 {

// Access byte.
inline constexpr uint8_t DESC_ACCESSED = 0x01;
inline constexpr uint8_t DESC_READ_WRITE = 0x02;  // code: readable; data: writable
inline constexpr uint8_t DESC_CODE = 0x08;        // executable
inline constexpr uint8_t DESC_CODE_DATA = 0x10;   // not a system segment
inline constexpr uint8_t DESC_PRESENT = 0x80;
inline constexpr uint8_t DESC_TYPE_TSS = 0x09;  // available 32/64-bit TSS (system segment)

inline constexpr uint8_t DESC_ACCESS_CODE = DESC_PRESENT | DESC_CODE_DATA | DESC_CODE | DESC_READ_WRITE;
inline constexpr uint8_t DESC_ACCESS_DATA = DESC_PRESENT | DESC_CODE_DATA | DESC_READ_WRITE;
inline constexpr uint8_t DESC_ACCESS_TSS = DESC_PRESENT | DESC_TYPE_TSS;

// Flags nibble (bits 52-55 of the entry).
inline constexpr uint8_t DESC_FLAG_LONG = 0x2;         // 64-bit code
inline constexpr uint8_t DESC_FLAG_DEFAULT_32 = 0x4;   // 32-bit operands and stack
inline constexpr uint8_t DESC_FLAG_GRANULARITY = 0x8;  // limit counts 4 KiB pages
inline constexpr uint8_t DESC_FLAGS_FLAT_32 = DESC_FLAG_GRANULARITY | DESC_FLAG_DEFAULT_32;
inline constexpr uint8_t DESC_FLAGS_FLAT_64 = DESC_FLAG_GRANULARITY | DESC_FLAG_LONG;

// The largest limit: with granularity, 4 GiB.
inline constexpr uint32_t DESC_LIMIT_MAX = 0xfffff;

// One GDT entry: limit 0-15, base 0-23, access, limit 16-19 and flags, base 24-31.
constexpr uint64_t gdt_entry(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
    return (limit & 0xffffull) | (uint64_t{base & 0xffffffu} << 16) | (uint64_t{access} << 40) |
           (uint64_t{(limit >> 16) & 0xfu} << 48) | (uint64_t{flags & 0xfu} << 52) | (uint64_t{base >> 24} << 56);
}

}  // namespace x86
#endif
