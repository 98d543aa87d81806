// Command-line lookups and splitting on arbitrary bytes, the console set-up
// from "earlyprintk"/"console", and the strict number parser.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/boot_params.h"
#include "decompressor/lib/cmdline.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/port_io.h"
#include "decompressor/lib/string.h"
#include "fuzz_support.h"

namespace {

// This file writes only the two halves of the command-line address here, and does so again on each
// run.
boot::boot_params params;

// NUL counts as a word end too, so testing the byte at the line's terminator needs no special
// case. The parameter is unsigned so that bytes from 0x80 up don't compare as negative; callers
// cast for the same reason.
bool ends_word(uint8_t c) { return c <= 0x20; }

// An option name taken from the input's first word, so that lookups can
// match words the fuzzer builds; plus names the boot image looks up.
void options_for(const char* line, size_t len, std::vector<const char*>& out, char* own, size_t own_size) {
    size_t n = 0;
    // Stopping at '=' turns "console=ttyS0" into the name "console". The n + 1 bound keeps room
    // for the terminator: with the caller's 16 bytes, a longer first word is cut to 15 characters.
    while (n < len && n + 1 < own_size && !ends_word(static_cast<uint8_t>(line[n])) && line[n] != '=') {
        own[n] = line[n];
        ++n;
    }
    own[n] = 0;
    // The first entry points into own, so that buffer must outlive the list. It is an empty name
    // when the line is empty or starts with a word end or '='.
    out = {own, "earlyprintk", "console", "nokaslr", "mem_encrypt", "acpi_rsdp", "a", ""};
}

// The result is the value's full length even when the buffer is too small for it, so it is bounded
// by the line and not by size.
void check_value_lookup(const char* line, size_t len, const char* option) {
    constexpr int sizes[] = {0, 1, 8, 32};
    for (int size : sizes) {
        char buffer[40];
        // The filler shows stray writes. The buffer is larger than the largest size tried, so
        // buffer[size] exists even for 32.
        memset(buffer, '#', sizeof buffer);
        const int r = boot::cmdline_option_value(option, buffer, size);
        check(r >= -1 && r <= static_cast<int>(len), "value length out of range");
        check(buffer[size > 0 ? size : 0] == '#', "value lookup wrote past the buffer");
        if (size == 0) {
            check(buffer[0] == '#', "value lookup wrote into a zero-sized buffer");
            continue;
        }
        // With no terminator in the first size bytes strnlen returns size, which fails the next
        // check instead of reading on.
        const size_t stored = strnlen(buffer, size);
        check(stored < static_cast<size_t>(size), "value not terminated");
        // One byte goes to the terminator: for size 8, a result of 12 leaves 7 characters and a
        // result of 3 leaves 3. A result of 0 or -1 must leave an empty string.
        const int expected = r > 0 ? (r < size - 1 ? r : size - 1) : 0;
        check(stored == static_cast<size_t>(expected), "stored value length differs from the result");
        for (size_t i = 0; i < stored; ++i)
            check(!ends_word(static_cast<uint8_t>(buffer[i])), "value holds a word end");
        if (stored > 0) check(memmem(line, len, buffer, stored) != nullptr, "value is not from the line");
    }
}

// Needs the whole line to be visible to the lookup, since it reads the byte after the match, which
// may be the terminator at line[len].
void check_flag_lookup(const char* line, size_t len, const char* option) {
    const int r = boot::cmdline_option_flag(option);
    check(r >= 0 && r <= static_cast<int>(len), "flag position out of range");
    if (r == 0) return;
    // Positions count from 1, with 0 for no match: "nokaslr" in "a nokaslr" gives 3, so the word
    // starts at index 2.
    const size_t at = static_cast<size_t>(r - 1);
    const size_t olen = strlen(option);
    // Comes before the reads below, which rely on it to stay within the line and its terminator.
    check(olen > 0 && at + olen <= len, "flag word outside the line");
    check(at == 0 || ends_word(static_cast<uint8_t>(line[at - 1])), "flag found inside a word");
    check(memcmp(line + at, option, olen) == 0, "flag word differs from the option");
    check(ends_word(static_cast<uint8_t>(line[at + olen])), "flag word goes on past the option");
}

// hi itself is allowed, as an empty param or value may point at the terminator.
bool inside(const char* p, const char* lo, const char* hi) { return p >= lo && p <= hi; }

void check_splitting(const uint8_t* data, size_t size) {
    // next_param takes a mutable pointer, so it works on a copy and the fuzzer's input stays
    // untouched.
    std::vector<char> copy(data, data + size);
    copy.push_back(0);
    char* const first = copy.data();
    char* const last = first + size;  // the terminator
    char* args = first;
    while (*args != 0) {
        char* param = nullptr;
        char* val = nullptr;
        char* next = boot::next_param(args, &param, &val);
        // This is what guarantees that the loop ends.
        check(next > args, "next_param made no progress");
        check(inside(next, first, last), "next_param left the buffer");
        check(param != nullptr && inside(param, first, last), "param outside the buffer");
        if (val != nullptr) {
            check(inside(val, first, last), "val outside the buffer");
            char* end = nullptr;
            (void)boot::parse_size(val, &end);
            check(end >= val && end <= val + strlen(val), "parse_size went past the value");
            (void)boot::list_has_word(val, param);
        }
        args = next;
    }
}

// Port writes of the console set-up, recorded instead of reaching devices.
std::vector<uint16_t> written_ports;
uint8_t record_in(uint16_t) { return 0; }
void record_out(uint8_t, uint16_t port) { written_ports.push_back(port); }
void record_out_word(uint16_t, uint16_t port) { written_ports.push_back(port); }

// "earlyprintk"/"console" of the line: the serial console ends up on no
// port or on the port it programmed, and nothing outside that UART's
// eight ports is touched.
void check_console_setup() {
    written_ports.clear();
    // Start from no port, so that a base found afterwards comes from this line and not from an
    // earlier run.
    boot::serial_base = 0;
    boot::port_io_hooks = {record_in, record_out, record_out_word};
    boot::console_setup_from_cmdline();
    check(boot::serial_base <= 0xffff, "serial port beyond 16 bits");
    if (boot::serial_base == 0) {
        check(written_ports.empty(), "ports written without a console");
    } else {
        check(!written_ports.empty(), "a console port that was never programmed");
        for (uint16_t p : written_ports)
            check(p >= boot::serial_base && p < boot::serial_base + 8, "a port outside the UART written");
    }
    boot::serial_base = 0;
    boot::port_io_hooks = {boot::port_in_byte, boot::port_out_byte, boot::port_out_word};
}

// The strict number parser on each word: a result only for a whole word of
// digits, and then the same value the plain parser reads.
void check_strict_numbers(const char* line) {
    char word[40];
    for (const char* p = line; *p != 0;) {
        while (*p != 0 && ends_word(static_cast<uint8_t>(*p))) ++p;
        size_t n = 0;
        while (p[n] != 0 && !ends_word(static_cast<uint8_t>(p[n]))) ++n;
        if (n == 0) break;
        // Longer words are cut to 39 characters; both parsers get the same cut word, so their
        // results stay comparable.
        const size_t k = n < sizeof word - 1 ? n : sizeof word - 1;
        memcpy(word, p, k);
        word[k] = 0;
        p += n;
        for (unsigned base : {0u, 10u, 16u}) {
            // A marker value, to show that a refused word leaves the output alone.
            uint64_t value = 0xdeadbeef;
            const int r = boot::parse_unsigned_strict(word, base, &value);
            if (r != 0) {
                check(r < 0, "strict parser gave a positive result");
                check(value == 0xdeadbeef, "strict parser stored a value after refusing");
                continue;
            }
            char* end = nullptr;
            // The strict parser may accept a leading '+', so the plain one is given the digits
            // after it: "+12" is compared with "12".
            const uint64_t plain = boot::parse_unsigned(word[0] == '+' ? word + 1 : word, &end, base);
            check(*end == 0 || (*end == '\n' && end[1] == 0), "strict parser took a word with trailing text");
            check(plain == value, "strict and plain parsers disagree");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // NUL-terminated copy of its own, as a loader would place the line.
    char* line = static_cast<char*>(malloc(size + 1));
    memcpy(line, data, size);
    line[size] = 0;
    // A zero byte in the input ends the line early, so len can be less than size.
    const size_t len = strlen(line);

    params.hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line));
    params.ext_cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line) >> 32);
    boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&params);
    check(boot::cmdline_address() == reinterpret_cast<uintptr_t>(line), "command-line address");

    // Past the 64 KiB window a lookup sees only the window's part.
    const size_t seen = len < 0x10000 - (reinterpret_cast<uintptr_t>(line) & 15)
                            ? len
                            : 0x10000 - (reinterpret_cast<uintptr_t>(line) & 15);
    char own[16];
    std::vector<const char*> options;
    options_for(line, seen, options, own, sizeof own);
    for (const char* option : options) {
        check_value_lookup(line, seen, option);
        // In a line cut by the window, the byte after a match at the cut need not be a word end,
        // so flags are checked only when the whole line is seen.
        if (seen == len) check_flag_lookup(line, len, option);
    }
    check_console_setup();
    check_strict_numbers(line);
    // Cleared before the free, so that the block's address doesn't outlive its use with a dangling
    // command line.
    boot::boot_params_ptr = 0;
    free(line);

    // Takes the raw input rather than the freed line; splitting still stops at the first zero
    // byte.
    check_splitting(data, size);
    return 0;
}
