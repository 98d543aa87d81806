/*
 * Formats the probe's output and searches the firmware's configuration tables. Text leaves piece
 * by piece through put, with numbers built in local buffers, so a line is complete only once its
 * newline is sent. The table search asks readable about a range before peeking into it.
 */
#include "report_util.h"

#include "efi/tables.h"

namespace probe {

namespace {
constexpr uint64_t MAX_TABLES = 128;
}

void out::hex(uint64_t v) const {
    char buf[19] = {'0', 'x'};
    // Leading zero digits are skipped, but shift stops at 0, so zero prints as 0x0. For 0x1f the
    // loop starts at shift 4 and writes two digits.
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xf) == 0) shift -= 4;
    unsigned i = 2;
    for (; shift >= 0; shift -= 4) buf[i++] = "0123456789abcdef"[(v >> shift) & 0xf];
    buf[i] = 0;
    put(buf);
}

void out::dec(uint64_t v) const {
    // The largest 64-bit value has 20 digits, plus the terminator. Digits fill the buffer from its
    // end, and the do loop makes 0 print one digit.
    char buf[21];
    int i = 20;
    buf[i] = 0;
    do {
        buf[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    put(buf + i);
}

void out::key(const char* k) const {
    put("PROBE ");
    put(k);
    put("=");
}

void out::key_n(const char* k, uint64_t n) const {
    put("PROBE ");
    put(k);
    put(".");
    dec(n);
    put("=");
}

void out::fact(const char* k, uint64_t v) const {
    key(k);
    hex(v);
    put("\n");
}

void out::list(const uint64_t* v, unsigned n) const {
    for (unsigned i = 0; i < n; ++i) {
        if (i) put(",");
        hex(v[i]);
    }
    put("\n");
}

uint64_t find_config_table(const boot::efi_info& ei, readable_fn readable, const uint8_t* guid) {
    const uint64_t systab = (static_cast<uint64_t>(ei.efi_systab_hi) << 32) | ei.efi_systab;
    const bool is64 = ei.efi_loader_signature == boot::EFI64_LOADER_SIGNATURE;
    const bool is32 = ei.efi_loader_signature == boot::EFI32_LOADER_SIGNATURE;
    const uint64_t systab_size = is64 ? sizeof(efi::efi_system_table_64_t) : sizeof(efi::efi_system_table_32_t);
    if ((!is64 && !is32) || !readable(systab, systab_size) || peek<uint64_t>(systab) != efi::EFI_SYSTEM_TABLE_SIGNATURE)
        return 1;
    uint64_t count, tables, entry;
    if (is64) {
        const auto st = peek<efi::efi_system_table_64_t>(systab);
        count = st.NumberOfTableEntries;
        tables = st.ConfigurationTable;
        entry = sizeof(efi::efi_config_table_64_t);
    } else {
        const auto st = peek<efi::efi_system_table_32_t>(systab);
        count = st.NumberOfTableEntries;
        tables = st.ConfigurationTable;
        entry = sizeof(efi::efi_config_table_32_t);
    }
    // The cap on count also keeps count * entry from overflowing.
    if (count > MAX_TABLES || !readable(tables, count * entry)) return 1;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t e = tables + i * entry;
        bool same = true;
        for (unsigned b = 0; b < 16 && same; ++b) same = peek<uint8_t>(e + b) == guid[b];
        // The table's address follows the 16-byte GUID and is 8 or 4 bytes wide, depending on the
        // firmware's layout.
        if (same) return is64 ? peek<uint64_t>(e + 16) : peek<uint32_t>(e + 16);
    }
    return 0;
}

}  // namespace probe
