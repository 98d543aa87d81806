// The stub's unaccepted-memory table, built from an arbitrary final memory
// map, and the marking of the unaccepted descriptors while the map becomes
// the e820 table, against the fake firmware (native form) on an SNP guest.
//
// Input: a control byte (bit 0: raw descriptors), then descriptors. Plain
// ones take 5 bytes: the kind (low 2 bits: 0 conventional memory, 1 and 2
// unaccepted memory, 3 another type from the next bits; bit 7 multiplies
// the page count by 256), the gap after the previous descriptor (a signed
// byte of MiB: maps may overlap or go backwards), a few pages more of gap,
// and the page count (u16). Raw ones take 17 bytes: the type byte, then
// PhysicalStart and NumberOfPages as they come (ends may wrap).
//
// What must hold: with no unaccepted descriptor there is no table; else
// the table is version 1 in 2 MiB units, starts at the lowest unaccepted
// 2 MiB unit, reaches the highest, holds no byte more than that needs and
// comes out cleared. Once the map is converted, every unaccepted byte is
// either accepted or in a marked unit, nothing outside them is accepted or
// marked, and no whole unit of a descriptor of two units or more is
// accepted at once (the table has room for it). A map whose descriptors
// wrap past 2^64 only has to come out without a crash.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "../fakefw/fake_firmware.h"
#include "../fakefw/stub_state.h"
#include "boot/boot_params.h"
#include "decompressor/mm/unaccepted.h"
#include "efistub/exit_boot.h"
#include "fake_accept.h"
#include "fake_phys.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t UNIT = 2ull << 20;
constexpr uint64_t SNP_ACTIVE = uint64_t{1} << 2;
constexpr size_t MAX_DESCRIPTORS = 100;  // the e820 table takes all of them
constexpr uint64_t STRIDE = 48;
// The firmware's memory (and so the largest table it can give): 512 KiB.
constexpr uint64_t FIRMWARE_PAGES = 128;

using range = std::pair<uint64_t, uint64_t>;  // [first, second)

uint64_t word_at(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

uint32_t type_of(uint8_t kind) {
    switch (kind & 3) {
        case 0: return efi::EfiConventionalMemory;
        case 3: return (kind >> 2) % 15;  // every type below unaccepted memory
        default: return efi::EfiUnacceptedMemoryType;
    }
}

std::vector<efi::efi_memory_desc_t> decode(const uint8_t* data, size_t size, bool raw) {
    std::vector<efi::efi_memory_desc_t> map;
    uint64_t at = 4ull << 30;
    const size_t step = raw ? 17 : 5;
    for (; size >= step && map.size() < MAX_DESCRIPTORS; data += step, size -= step) {
        efi::efi_memory_desc_t d{};
        d.Type = type_of(data[0]);
        d.Attribute = 0xf;
        if (raw) {
            d.PhysicalStart = word_at(data + 1);
            d.NumberOfPages = word_at(data + 9);
        } else {
            at += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(data[1])) << 20) +
                  uint64_t{data[2]} * PAGE;
            d.PhysicalStart = at;
            d.NumberOfPages = (data[3] | uint64_t{data[4]} << 8) << ((data[0] & 0x80) ? 8 : 0);
            at += d.NumberOfPages * PAGE;
        }
        map.push_back(d);
    }
    return map;
}

// The union of the ranges, as sorted disjoint ranges.
std::vector<range> merged(std::vector<range> parts) {
    std::sort(parts.begin(), parts.end());
    std::vector<range> out;
    for (const range& r : parts) {
        if (!out.empty() && r.first <= out.back().second)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

// True when one range of the union covers [start, end).
bool covers(const std::vector<range>& joined, uint64_t start, uint64_t end) {
    auto it = std::upper_bound(joined.begin(), joined.end(), range(start, UINT64_MAX));
    return it != joined.begin() && (--it)->first <= start && end <= it->second;
}

bool inside_one(const std::vector<range>& ranges, uint64_t start, uint64_t end) {
    for (const range& r : ranges)
        if (r.first <= start && end <= r.second) return true;
    return false;
}

// The bitmap bytes from the unit of the lowest unaccepted byte to the unit
// of the highest, so that a span reaching the last unit below 2^64 does not
// wrap.
uint64_t needed_bytes(const std::vector<range>& unaccepted) {
    uint64_t low = UINT64_MAX, high = 0;
    for (const range& r : unaccepted) {
        low = std::min(low, r.first);
        high = std::max(high, r.second - 1);
    }
    if (unaccepted.empty()) return 0;
    const uint64_t units = high / UNIT - low / UNIT + 1;
    return units / 8 + (units % 8 != 0);
}

void check_table(const boot::efi_unaccepted_memory* t, const std::vector<range>& unaccepted,
                 const fakefw::firmware& fw) {
    uint64_t low = UINT64_MAX;
    for (const range& r : unaccepted) low = std::min(low, r.first);
    check(t->version == 1 && t->unit_size == UNIT, "table header");
    check(t->phys_base == (low & ~(UNIT - 1)), "table does not start at the lowest unaccepted unit");
    const uint64_t needed = needed_bytes(unaccepted);
    check(t->size >= needed, "table does not reach the highest unaccepted unit");
    check(t->size == needed, "table larger than its span needs");
    const auto* bits = reinterpret_cast<const uint8_t*>(t + 1);
    for (uint64_t i = 0; i < t->size; ++i) check(bits[i] == 0, "table not cleared");
    bool pooled = false;
    for (const auto& b : fw.pool_blocks())
        if (b.address == reinterpret_cast<uintptr_t>(t))
            pooled = b.pages * PAGE >= sizeof *t + t->size && b.type == efi::EfiACPIReclaimMemory;
    check(pooled, "table not in a reclaimable pool block of its size");
}

// True when [start, end) holds a whole 2 MiB unit.
bool holds_unit(uint64_t start, uint64_t end) {
    const uint64_t first = (start + UNIT - 1) & ~(UNIT - 1);
    return first >= start && end - first >= UNIT && first < end;
}

void check_marks(const boot::efi_unaccepted_memory* t, const std::vector<range>& unaccepted) {
    std::vector<range> parts;
    for (const auto& c : fake::accept_calls()) {
        check(c.platform == fake::accept_platform::snp, "accepted on the wrong platform");
        bool fair = false;
        for (const range& r : unaccepted)
            if (r.first <= c.start && c.end <= r.second)
                fair = fair || r.second - r.first < 2 * UNIT || !holds_unit(c.start, c.end);
        check(fair, "accepted what is not unaccepted, or a whole unit the table has room for");
        parts.push_back({c.start, c.end});
    }
    // Runs of marked units; each unit must lie inside one unaccepted descriptor.
    const auto* bits = reinterpret_cast<const uint8_t*>(t + 1);
    const auto marked = [&](uint64_t i) { return ((bits[i / 8] >> (i % 8)) & 1) != 0; };
    for (uint64_t i = 0; i < t->size * 8;) {
        if (bits[i / 8] == 0 || !marked(i)) {
            i = bits[i / 8] == 0 ? (i | 7) + 1 : i + 1;
            continue;
        }
        uint64_t j = i;
        while (j < t->size * 8 && marked(j)) ++j;
        const uint64_t start = t->phys_base + i * UNIT, end = t->phys_base + j * UNIT;
        if (!inside_one(unaccepted, start, end))
            for (uint64_t u = start; u < end; u += UNIT)
                check(inside_one(unaccepted, u, u + UNIT), "marked a unit that is not unaccepted");
        parts.push_back({start, end});
        i = j;
    }
    const std::vector<range> joined = merged(parts);
    for (const range& r : unaccepted)
        check(r.first == r.second || covers(joined, r.first, r.second),
              "unaccepted memory neither accepted nor marked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool raw = data[0] & 1;
    const std::vector<efi::efi_memory_desc_t> descs = decode(data + 1, size - 1, raw);

    std::vector<range> unaccepted;
    bool wraps = false;
    for (const auto& d : descs) {
        if (d.Type != efi::EfiUnacceptedMemoryType || d.NumberOfPages == 0) continue;  // needs no unit
        if (d.NumberOfPages > (UINT64_MAX >> 12) || d.PhysicalStart > UINT64_MAX - (d.NumberOfPages << 12)) {
            wraps = true;
            continue;
        }
        unaccepted.push_back({d.PhysicalStart, d.PhysicalStart + d.NumberOfPages * PAGE});
    }

    fakefw::reset_stub_globals();
    fake::reset_phys();
    fake::reset_accept();
    fakefw::firmware fw(fakefw::form::native, FIRMWARE_PAGES);
    fake::phys_identity(fw.memory_base(), fw.memory_end() - fw.memory_base());
    boot::sev_status = SNP_ACTIVE;
    boot::accept_platform_probed = 0;
    boot::accept_platform_is_tdx = 0;

    auto* map =
        static_cast<efi::memory_map_record*>(fw.alloc_data(sizeof(efi::memory_map_record) + descs.size() * STRIDE + 1));
    map->descriptor_size = STRIDE;
    map->map_size = descs.size() * STRIDE;
    map->buffer_size = map->map_size;
    for (size_t i = 0; i < descs.size(); ++i) memcpy(map->descriptors + i * STRIDE, &descs[i], sizeof descs[i]);

    const efi::efi_status status = efi::setup_unaccepted_memory_table(static_cast<uint32_t>(descs.size()), map);
    const auto table = fw.config_table(efi::unaccepted_memory_table_guid);
    if (status != efi::EFI_SUCCESS) {
        // The firmware's own tables and the map take less than half its memory.
        check(wraps || (status == efi::EFI_OUT_OF_RESOURCES && needed_bytes(unaccepted) > FIRMWARE_PAGES * PAGE / 2),
              "no table for a map whose table fits the firmware's memory");
        check(!table && boot::unaccepted_table == 0, "a failed table left installed");
        return 0;
    }
    if (wraps) return 0;
    if (unaccepted.empty()) {
        check(!table && boot::unaccepted_table == 0, "a table without unaccepted memory");
        return 0;
    }
    check(table && boot::unaccepted_table == *table, "table not installed");
    const auto* t = reinterpret_cast<const boot::efi_unaccepted_memory*>(*table);
    check_table(t, unaccepted, fw);

    static boot::boot_params bp;
    bp = {};
    const uint64_t base = reinterpret_cast<uintptr_t>(map->descriptors);
    bp.efi_info.efi_memmap = static_cast<uint32_t>(base);
    bp.efi_info.efi_memmap_hi = static_cast<uint32_t>(base >> 32);
    bp.efi_info.efi_memdesc_size = STRIDE;
    bp.efi_info.efi_memmap_size = static_cast<uint32_t>(map->map_size);
    check(efi::convert_memory_map_to_e820(&bp, nullptr, 0) == efi::EFI_SUCCESS, "conversion failed");
    check_marks(t, unaccepted);

    boot::unaccepted_table = 0;
    boot::sev_status = 0;
    fake::reset_phys();
    return 0;
}
