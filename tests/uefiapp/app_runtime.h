#pragma once
// What both UEFI test applications need without a C library: the memory
// routines the compiler may call, and text helpers for their console lines.
// Each application is one translation unit that includes this once.
#include <stddef.h>
#include <stdint.h>

extern "C" {
void* memset(void* d, int c, size_t n) {
    auto* p = static_cast<volatile uint8_t*>(d);
    while (n--) *p++ = static_cast<uint8_t>(c);
    return d;
}
void* memcpy(void* d, const void* s, size_t n) {
    auto* p = static_cast<volatile uint8_t*>(d);
    auto* q = static_cast<const uint8_t*>(s);
    while (n--) *p++ = *q++;
    return d;
}
int memcmp(const void* a, const void* b, size_t n) {
    auto* p = static_cast<const uint8_t*>(a);
    auto* q = static_cast<const uint8_t*>(b);
    for (; n--; ++p, ++q)
        if (*p != *q) return *p < *q ? -1 : 1;
    return 0;
}
}

namespace uefiapp {

// "0x" and the value's hex digits, no leading zeros.
inline void hex_text(uint64_t v, char (&buf)[19]) {
    buf[0] = '0';
    buf[1] = 'x';
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xf) == 0) shift -= 4;
    unsigned i = 2;
    for (; shift >= 0; shift -= 4) buf[i++] = "0123456789abcdef"[(v >> shift) & 0xf];
    buf[i] = 0;
}

// Writes ASCII text through write(UTF-16 chunk) in pieces, LF as CR LF.
template <typename Write>
void ascii_out(const char* s, Write write) {
    uint16_t buf[128];
    unsigned n = 0;
    for (;; ++s) {
        if (!*s || n >= 124) {
            buf[n] = 0;
            write(buf);
            n = 0;
            if (!*s) return;
        }
        if (*s == '\n') buf[n++] = '\r';
        buf[n++] = static_cast<uint8_t>(*s);
    }
}

// Each application defines its console writer (ASCII text) and the word
// its lines start with.
void out(const char* s);
extern const char line_tag[];

inline void out_hex(uint64_t v) {
    char buf[19];
    hex_text(v, buf);
    out(buf);
}

// "<tag> <prefix><key>=<hex value>"
inline void fact(const char* prefix, const char* key, uint64_t value) {
    out(line_tag);
    out(" ");
    out(prefix);
    out(key);
    out("=");
    out_hex(value);
    out("\n");
}

// "<tag> error=<what> status=<hex status>"
inline void error_line(const char* what, uint64_t status) {
    out(line_tag);
    out(" error=");
    out(what);
    out(" status=");
    out_hex(status);
    out("\n");
}

template <typename T>
T read_le(const uint8_t* p) {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace uefiapp
