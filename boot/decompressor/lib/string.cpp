/*
 * Handles bytes, strings, numbers and memory blocks with plain loops that keep no state between
 * calls. Both number parsers use the same base choice and digit lookup; one stops at the first
 * character that is no digit, the other accepts only a complete number and reports failure by
 * code. The memory copies share one overlap test, which decides whether bytes must move from the
 * top down or can go forward in words.
 */
#include "decompressor/lib/string.h"

#include "decompressor/lib/console.h"

namespace boot {

namespace {

// An 8-byte word at any alignment; may_alias keeps byte copies and word
// copies of the same memory coherent.
using unaligned_u64 [[gnu::may_alias, gnu::aligned(1)]] = uint64_t;

// A non-digit gives 16, so for bases up to 16 the parsers' single d >= base test ends on the
// terminator, on punctuation and on a digit too large for the base, such as '8' in octal.
unsigned digit_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 16;
}

bool is_hex_prefix(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Chooses the base (0 = from the text) and skips a "0x" prefix where it
// applies; returns the first digit position.
const char* select_base(const char* s, unsigned* base) {
    if (*base == 0) {
        // The prefix counts only with a hex digit behind it: "0xg" falls to base 8, and parsing
        // stops at the x with the value 0.
        if (is_hex_prefix(s) && digit_value(static_cast<uint8_t>(s[2])) < 16) {
            *base = 16;
            return s + 2;
        }
        *base = s[0] == '0' ? 8 : 10;
        return s;
    }
    if (*base == 16 && is_hex_prefix(s)) return s + 2;
    return s;
}

bool dst_above_overlapping(const void* dst, const void* src, uint64_t n) {
    uint64_t d = reinterpret_cast<uintptr_t>(dst);
    uint64_t s = reinterpret_cast<uintptr_t>(src);
    // Testing d > s first keeps the subtraction from wrapping. With s = 100, d = 104 and n = 16,
    // the first word of a forward copy would overwrite bytes 108 to 111 before they are read.
    return d > s && d - s < n;
}

void copy_forward(uint8_t* d, const uint8_t* s, uint64_t n) {
    uint64_t words = n / 8;
    // Also right when the destination lies below an overlapping source: each word is loaded whole
    // before it is stored, and the store ends below the next source word.
    for (uint64_t i = 0; i < words; ++i) {
        *reinterpret_cast<unaligned_u64*>(d) = *reinterpret_cast<const unaligned_u64*>(s);
        d += 8;
        s += 8;
    }
    for (uint64_t i = 0; i < n % 8; ++i) d[i] = s[i];
}

void copy_backward(uint8_t* d, const uint8_t* s, uint64_t n) {
    while (n > 0) {
        --n;
        d[n] = s[n];
    }
}

}  // namespace

int mem_differ(const void* a, const void* b, uint64_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(a);
    const uint8_t* q = static_cast<const uint8_t*>(b);
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return 1;
    return 0;
}

int strcmp(const char* s1, const char* s2) {
    const uint8_t* a = reinterpret_cast<const uint8_t*>(s1);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(s2);
    while (*a == *b && *a != 0) {
        ++a;
        ++b;
    }
    return static_cast<int>(*a) - static_cast<int>(*b);
}

int strncmp(const char* s1, const char* s2, uint64_t n) {
    const uint8_t* a = reinterpret_cast<const uint8_t*>(s1);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(s2);
    for (uint64_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) break;
    }
    return 0;
}

uint64_t strnlen(const char* s, uint64_t max) {
    uint64_t n = 0;
    while (n < max && s[n] != 0) ++n;
    return n;
}

uint64_t strlen(const char* s) {
    uint64_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

char* strstr(const char* haystack, const char* needle) {
    uint64_t len = strlen(needle);
    if (len == 0) return const_cast<char*>(haystack);
    for (; *haystack != 0; ++haystack)
        if (strncmp(haystack, needle, len) == 0) return const_cast<char*>(haystack);
    return nullptr;
}

char* strchr(const char* s, int c) {
    char ch = static_cast<char>(c);
    for (;; ++s) {
        // Tested before the terminator, so that a search for 0 finds the end of the string.
        if (*s == ch) return const_cast<char*>(s);
        if (*s == 0) return nullptr;
    }
}

uint64_t parse_unsigned(const char* s, char** end, unsigned base) {
    s = select_base(s, &base);
    uint64_t value = 0;
    for (;; ++s) {
        unsigned d = digit_value(static_cast<uint8_t>(*s));
        if (d >= base) break;
        value = value * base + d;
    }
    if (end != nullptr) *end = const_cast<char*>(s);
    return value;
}

int parse_unsigned_strict(const char* s, unsigned base, uint64_t* res) {
    if (*s == '+') ++s;
    s = select_base(s, &base);
    uint64_t value = 0;
    uint64_t digits = 0;
    bool overflow = false;
    for (;; ++s, ++digits) {
        unsigned d = digit_value(static_cast<uint8_t>(*s));
        if (d >= base) break;
        // Below 2^60 no step can overflow for bases up to 16, as (2^60 - 1) * 16 + 15 is exactly
        // 2^64 - 1; the division is needed only above that.
        if ((value >> 60) != 0 && value > (UINT64_MAX - d) / base) overflow = true;
        value = value * base + d;
    }
    if (overflow) return -34;
    if (digits == 0) return -22;
    // One trailing newline is allowed: "12\n" gives 12, while "12\n\n" gives -22 and leaves *res
    // alone.
    if (*s == '\n') ++s;
    if (*s != 0) return -22;
    *res = value;
    return 0;
}

void* memset(void* dst, int value, uint64_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(value);
    return dst;
}

void* memmove(void* dst, const void* src, uint64_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (dst_above_overlapping(dst, src, n))
        copy_backward(d, s, n);
    else
        copy_forward(d, s, n);
    return dst;
}

void* memcpy(void* dst, const void* src, uint64_t n) {
    if (dst_above_overlapping(dst, src, n)) {
        warn_message("Avoiding potentially unsafe overlapping memcpy()!");
        return memmove(dst, src, n);
    }
    copy_forward(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
    return dst;
}

}  // namespace boot
