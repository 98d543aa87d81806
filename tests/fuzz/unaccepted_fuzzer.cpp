// Unaccepted-memory marking and acceptance on an arbitrary table and an
// arbitrary sequence of ranges.
//
// Input: the 24-byte table header (the unit is a power of two from the
// first byte unless its top bit asks for the raw field, and the base is
// rounded down to the unit unless bit 6 asks for the raw one; the bitmap
// holds at most 256 bytes), bitmap bytes, then operations of 17 bytes each: a
// control byte (bit 0: accept, else mark; bit 1: raw 64-bit range, else
// 4 KiB steps around the table's base) and two 64-bit words.
//
// After each operation the platform calls and the bitmap are checked
// against what the operation promises: marking leaves every byte of the
// range either accepted or in a marked unit that lies wholly inside it;
// acceptance clears exactly the marked units that overlap the range and
// accepts exactly those.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "decompressor/mm/unaccepted.h"
#include "fake_accept.h"
#include "fake_arch.h"
#include "fake_phys.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t TABLE_AT = 0x7f000000;
constexpr uint64_t MAX_BITMAP = 256;
constexpr uint64_t SNP_ACTIVE = uint64_t{1} << 2;

uint64_t word_at(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Acceptance on demand reads any table with a non-zero unit, up to its last
// whole unit that ends below 2^64; marking also needs a power-of-two unit
// and a unit-aligned base.
struct table {
    bool readable, markable;
    uint64_t unit, base, bits;
    uint64_t* bitmap;

    bool bit(uint64_t i) const { return (bitmap[i / 64] >> (i % 64)) & 1; }
    uint64_t unit_start(uint64_t i) const { return base + i * unit; }
};

std::vector<bool> snapshot(const table& t) {
    std::vector<bool> v(t.bits);
    for (uint64_t i = 0; i < t.bits; ++i) v[i] = t.bit(i);
    return v;
}

using range = std::pair<uint64_t, uint64_t>;  // [first, second)

std::vector<range> calls_since(size_t from) {
    const auto& calls = fake::accept_calls();
    std::vector<range> out;
    for (size_t i = from; i < calls.size(); ++i) {
        check(calls[i].platform == fake::accept_platform::snp, "accepted on the wrong platform");
        out.push_back({calls[i].start, calls[i].end});
    }
    return out;
}

// True when the ranges, taken together, cover [start, end).
bool covers(std::vector<range> parts, uint64_t start, uint64_t end) {
    std::sort(parts.begin(), parts.end());
    uint64_t at = start;
    for (const range& r : parts) {
        if (r.first > at) break;
        if (r.second > at) at = r.second;
        if (at >= end) return true;
    }
    return at >= end;
}

void check_mark(const table& t, const std::vector<bool>& before, size_t first_call, uint64_t start, uint64_t end) {
    const std::vector<range> calls = calls_since(first_call);
    if (end <= start) {
        check(calls.empty(), "empty range accepted");
        check(snapshot(t) == before, "empty range marked");
        return;
    }
    for (const range& c : calls)
        check(start <= c.first && c.first < c.second && c.second <= end, "accepted outside the range");
    if (!t.markable) {
        check(calls.size() == 1 && calls[0] == range(start, end), "range without a table not accepted whole");
        check(snapshot(t) == before, "marked in a table that cannot be marked");
        return;
    }
    std::vector<range> parts = calls;
    for (uint64_t i = 0; i < t.bits; ++i) {
        const bool now = t.bit(i);
        check(now || !before[i], "marking cleared a bit");
        const uint64_t us = t.unit_start(i), ue = us + t.unit;
        if (now && !before[i]) check(start <= us && ue <= end, "marked a unit not wholly inside the range");
        if (now && us < end && start < ue) parts.push_back({us, ue});
    }
    check(covers(parts, start, end), "part of the range neither accepted nor marked");
}

void check_accept(const table& t, const std::vector<bool>& before, size_t first_call, uint64_t start, uint64_t size) {
    const std::vector<range> calls = calls_since(first_call);
    if (!t.readable) {
        check(calls.empty(), "accepted without a table");
        return;
    }
    const uint64_t end = size > UINT64_MAX - start ? UINT64_MAX : start + size;
    // The marked units that overlap the range, as runs of units.
    std::vector<range> runs;
    for (uint64_t i = 0; i < t.bits; ++i) {
        const uint64_t us = t.unit_start(i), ue = us + t.unit;
        // An empty range strictly inside a marked unit accepts that unit
        // (the rounding takes the unit holding start); accepting more than
        // asked is harmless, so it is allowed here as the code does it.
        const bool hit = before[i] && (size != 0 ? us < end && start < ue : us < start && start < ue);
        check(t.bit(i) == (before[i] && !hit),
              hit ? "overlapping marked unit left marked" : "unit outside the range changed");
        if (!hit) continue;
        if (!runs.empty() && runs.back().second == us)
            runs.back().second = ue;
        else
            runs.push_back({us, ue});
    }
    check(calls == runs, "accepted ranges differ from the marked units");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 24) return 0;
    boot::efi_unaccepted_memory header;
    memcpy(&header, data, sizeof header);
    if ((data[4] & 0x80) == 0) header.unit_size = uint32_t{1} << (data[4] % 32);
    if ((data[4] & 0x40) == 0 && header.unit_size != 0) header.phys_base &= ~uint64_t{header.unit_size - 1};
    header.size %= MAX_BITMAP + 1;
    data += 24;
    size -= 24;

    fake::reset_phys();
    fake::reset_arch();
    fake::reset_accept();
    boot::sev_status = SNP_ACTIVE;
    boot::accept_platform_probed = 0;
    boot::accept_platform_is_tdx = 0;

    const uint64_t bitmap_bytes = (header.size + 7) & ~uint64_t{7};
    uint8_t* memory = fake::phys_region(TABLE_AT, 24 + bitmap_bytes);
    memcpy(memory, &header, sizeof header);
    const uint64_t given = std::min<uint64_t>(size, header.size);
    memcpy(memory + 24, data, given);
    data += given;
    size -= given;
    boot::unaccepted_table = TABLE_AT;

    const uint64_t unit = header.unit_size;
    const bool readable = unit != 0;
    const bool markable = readable && (unit & (unit - 1)) == 0 && (header.phys_base & (unit - 1)) == 0;
    uint64_t bits = readable ? header.size * 8 : 0;
    if (readable && bits > (UINT64_MAX - header.phys_base) / unit) bits = (UINT64_MAX - header.phys_base) / unit;
    table t{readable, markable, unit, header.phys_base, bits, reinterpret_cast<uint64_t*>(memory + 24)};

    for (; size >= 17; data += 17, size -= 17) {
        const uint8_t control = data[0];
        uint64_t a = word_at(data + 1), b = word_at(data + 9);
        if ((control & 2) == 0) {
            a = header.phys_base + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)) * 4096);
            b = static_cast<uint64_t>(static_cast<uint32_t>(b)) * 4096;
        }
        const std::vector<bool> before = snapshot(t);
        const size_t first_call = fake::accept_calls().size();
        if (control & 1) {
            boot::unaccepted_accept_range(a, b);
            check_accept(t, before, first_call, a, b);
        } else {
            const uint64_t end = (control & 2) != 0 ? b : (b > UINT64_MAX - a ? UINT64_MAX : a + b);
            boot::unaccepted_mark_range(a, end);
            check_mark(t, before, first_call, a, end);
        }
    }
    boot::unaccepted_table = 0;
    boot::sev_status = 0;
    fake::reset_phys();
    return 0;
}
