#pragma once
#include <stddef.h>
#include <stdint.h>

// Byte, string, memory and number helpers of the boot image. They live in
// namespace boot so that host builds keep the C library's own routines; the
// image gets C-linkage memcpy/memmove/memset from boot/arch/x86.

namespace boot {

[[nodiscard]] int mem_differ(const void* a, const void* b, uint64_t n);
[[nodiscard]] int strcmp(const char* s1, const char* s2);
[[nodiscard]] int strncmp(const char* s1, const char* s2, uint64_t n);
[[nodiscard]] uint64_t strnlen(const char* s, uint64_t max);
[[nodiscard]] uint64_t strlen(const char* s);
[[nodiscard]] char* strstr(const char* haystack, const char* needle);
[[nodiscard]] char* strchr(const char* s, int c);

uint64_t parse_unsigned(const char* s, char** end, unsigned base);
[[nodiscard]] int parse_unsigned_strict(const char* s, unsigned base, uint64_t* res);

void* memset(void* dst, int value, uint64_t n);
void* memmove(void* dst, const void* src, uint64_t n);
void* memcpy(void* dst, const void* src, uint64_t n);

// Latin-1 character classes.
inline constexpr uint8_t CC_UPPER = 0x01;
inline constexpr uint8_t CC_LOWER = 0x02;
inline constexpr uint8_t CC_DIGIT = 0x04;
inline constexpr uint8_t CC_CNTRL = 0x08;
inline constexpr uint8_t CC_PUNCT = 0x10;
inline constexpr uint8_t CC_SPACE = 0x20;
inline constexpr uint8_t CC_HEX = 0x40;
inline constexpr uint8_t CC_HARD_SPACE = 0x80;

extern const uint8_t char_class_table[256];

inline bool is_space(char c) { return char_class_table[static_cast<uint8_t>(c)] & CC_SPACE; }

}  // namespace boot
