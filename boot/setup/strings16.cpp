// String, number and copy helpers of the setup stage.
#include "setup.h"
#include "setup_arch.h"

namespace setup16 {

// Supplies the stage's string, number and copy primitives as plain byte loops. Comparisons work on
// unsigned bytes, so characters above 0x7f sort after ASCII. The segment copies go through
// whatever FS holds, so callers set it first, and port_delay needs setup_port_hooks filled.
int strcmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const auto ca = static_cast<uint8_t>(*a), cb = static_cast<uint8_t>(*b);
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n > 0; --n, ++a, ++b) {
        const auto ca = static_cast<uint8_t>(*a), cb = static_cast<uint8_t>(*b);
        if (ca != cb) return ca < cb ? -1 : 1;
        // Both strings ended together; going on would read past their terminators.
        if (ca == 0) break;
    }
    return 0;
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != 0) ++n;
    return n;
}

namespace {

unsigned digit_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 16 is not below any base up to 16, so it ends the parse loop.
    return 16;
}
bool is_hex_prefix(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }
}  // namespace

uint32_t parse_unsigned(const char* s, char** end, unsigned base) {
    if (base == 0) {
        // The prefix counts only with a hex digit behind it: "0x1f" is 31, while "0xg" parses as
        // octal 0 with end at the "x".
        if (is_hex_prefix(s) && digit_value(static_cast<uint8_t>(s[2])) < 16) {
            base = 16;
            s += 2;
        } else {
            base = s[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && is_hex_prefix(s)) {
        s += 2;
    }
    uint32_t value = 0;
    for (;; ++s) {
        const unsigned d = digit_value(static_cast<uint8_t>(*s));
        if (d >= base) break;
        // Overflow wraps modulo 2^32 without notice; "017" in base 8 runs 0, 1, 15.
        value = value * base + d;
    }
    // With no digits, end is where digit parsing began and the value is 0.
    if (end != nullptr) *end = const_cast<char*>(s);
    return value;
}

}  // namespace setup16

void setup_memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

void setup_memset(void* dst, uint8_t value, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; ++i) d[i] = value;
}

void copy_from_segment(void* dst, uint16_t offset, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    // The offset wraps at 64 KiB: from 0xfff0, byte 16 is read at offset 0.
    for (size_t i = 0; i < n; ++i) d[i] = setup_arch::rdfs8(static_cast<uint16_t>(offset + i));
}

void copy_to_segment(uint16_t offset, const void* src, size_t n) {
    const auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; ++i) setup_arch::wrfs8(s[i], static_cast<uint16_t>(offset + i));
}

void port_delay() { setup_port_hooks.out_byte(0, 0x80); }
