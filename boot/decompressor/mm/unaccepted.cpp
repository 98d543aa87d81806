#include "decompressor/mm/unaccepted.h"

#include "arch/cpu.h"
#include "arch/phys.h"
#include "boot/boot_params.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/string.h"

namespace boot {

uint64_t unaccepted_table;
uint8_t accept_platform_probed;
uint8_t accept_platform_is_tdx;

// The SEV status word, written by sev_guest_setup (and by the 32-bit head
// and the stub); defined here so that the acceptance code links alone.
BOOT_INIT_DATA uint64_t sev_status = 0;

bool snp_active() { return (sev_status & (uint64_t{1} << 2)) != 0; }

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t{0};

// The table's fields, checked, with its bitmap mapped.
struct table_view {
    uint64_t unit;
    uint64_t phys_base;
    uint64_t bits;
    uint64_t coverage;  // bytes from phys_base that the bitmap covers
    uint64_t* bitmap;
};

// A table can be read when its unit is not zero and its bit numbers fit
// the helpers' u32 arguments. Its units are counted from phys_base, so
// acceptance on demand, which works in unit numbers relative to the base,
// needs nothing more. A bitmap rounded up to whole bytes can name units
// past the top of the address space: the coverage stops at the last whole
// unit that ends below 2^64, so that no range end wraps. The bitmap is
// accessed in whole words, so its mapping is rounded up to 8 bytes.
bool open_table(uint64_t address, table_view* view) {
    if (address == 0 || address > UINT64_MAX - sizeof(efi_unaccepted_memory)) return false;
    const auto table = arch::phys_read<efi_unaccepted_memory>(address);
    const uint64_t unit = table.unit_size;
    if (unit == 0) return false;
    if (table.size > UINT32_MAX / 8) return false;
    const uint64_t bits = table.size * 8;
    uint64_t coverage = bits * unit;  // < 2^32 * 2^32
    if (table.phys_base > UINT64_MAX - coverage) coverage = (UINT64_MAX - table.phys_base) / unit * unit;
    const uint64_t bitmap_bytes = (table.size + 7) & ~uint64_t{7};
    const uint64_t bitmap = address + sizeof(efi_unaccepted_memory);
    if (bitmap > UINT64_MAX - bitmap_bytes) return false;
    *view = {unit, table.phys_base, bits, coverage, static_cast<uint64_t*>(arch::phys_ptr(bitmap, bitmap_bytes))};
    return true;
}

// Marking rounds range ends to units with unit - 1 as a mask, which needs a
// power-of-two unit and a base on a unit boundary.
bool mask_rounding_works(const table_view& t) {
    return (t.unit & (t.unit - 1)) == 0 && (t.phys_base & (t.unit - 1)) == 0;
}

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }

bool is_tdx_guest() {
    const arch::cpuid_result r = arch::cpuid(0x21, 0);
    const uint32_t words[3] = {r.ebx, r.edx, r.ecx};
    return mem_differ(words, "IntelTDX    ", 12) == 0;
}

template <bool set>
void change_range(uint64_t* bitmap, uint32_t start, uint32_t count) {
    uint64_t* word = bitmap + start / 64;
    uint64_t remaining = count;
    uint64_t span = 64 - start % 64;
    uint64_t mask = ALL_ONES << (start % 64);
    while (remaining >= span) {
        if (set)
            *word |= mask;
        else
            *word &= ~mask;
        remaining -= span;
        span = 64;
        mask = ALL_ONES;
        ++word;
    }
    if (remaining != 0) {
        const uint64_t end = uint64_t{start} + count;
        mask &= ALL_ONES >> ((64 - end % 64) % 64);
        if (set)
            *word |= mask;
        else
            *word &= ~mask;
    }
}

template <bool want_set>
uint64_t next_bit(const uint64_t* bitmap, uint64_t size, uint64_t offset) {
    if (offset >= size) return size;
    uint64_t index = offset / 64;
    uint64_t word = (want_set ? bitmap[index] : ~bitmap[index]) & (ALL_ONES << (offset % 64));
    while (word == 0) {
        ++index;
        if (index * 64 >= size) return size;
        word = want_set ? bitmap[index] : ~bitmap[index];
    }
    return min_u64(index * 64 + static_cast<uint64_t>(__builtin_ctzll(word)), size);
}

}  // namespace

void bitmap_set_range(uint64_t* bitmap, uint32_t start, uint32_t count) { change_range<true>(bitmap, start, count); }

void bitmap_clear_range(uint64_t* bitmap, uint32_t start, uint32_t count) { change_range<false>(bitmap, start, count); }

uint64_t bitmap_next_set(const uint64_t* bitmap, uint64_t size, uint64_t offset) {
    return next_bit<true>(bitmap, size, offset);
}

uint64_t bitmap_next_clear(const uint64_t* bitmap, uint64_t size, uint64_t offset) {
    return next_bit<false>(bitmap, size, offset);
}

void accept_range_by_platform(uint64_t start, uint64_t end) {
    if (accept_platform_probed == 0) {
        accept_platform_is_tdx = is_tdx_guest() ? 1 : 0;
        accept_platform_probed = 1;
    }
    if (accept_platform_is_tdx != 0) {
        // The formatted fatal error drops the text's trailing newline.
        if (!tdx_accept_pages(start, end)) fatal_error("TDX: Failed to accept memory");
        return;
    }
    if (snp_active()) {
        snp_accept_range(start, end);
        return;
    }
    fatal_error("Cannot accept memory: unknown platform\n");
}

bool find_unaccepted_table() {
    const boot_params* bp = current_boot_params();
    if (bp == nullptr || efi_firmware_kind(bp) == EFI_FIRMWARE_NONE) return false;
    uint64_t tables = 0;
    uint32_t count = 0;
    if (efi_config_table_location(bp, &tables, &count) != 0 || tables == 0) {
        warn_message("EFI config table not found.");
        return false;
    }
    const uint64_t address = efi_find_config_entry(bp, tables, count, unaccepted_memory_table_guid);
    if (address == 0) return false;
    if (arch::phys_read<uint32_t>(address) != 1) fatal_error("Unknown version of unaccepted memory table\n");
    table_view view;
    if (!open_table(address, &view)) return false;
    unaccepted_table = address;
    return true;
}

void unaccepted_mark_range(uint64_t start, uint64_t end) {
    if (end <= start) return;
    table_view t;
    if (!open_table(unaccepted_table, &t) || !mask_rounding_works(t)) {
        accept_range_by_platform(start, end);
        return;
    }
    const uint64_t mask = t.unit - 1;
    if (end - start < 2 * t.unit) {
        accept_range_by_platform(start, end);
        return;
    }
    if ((start & mask) != 0) {
        const uint64_t up = (start + mask) & ~mask;
        accept_range_by_platform(start, up);
        start = up;
    }
    if ((end & mask) != 0) {
        const uint64_t down = end & ~mask;
        accept_range_by_platform(down, end);
        end = down;
    }
    if (start < t.phys_base) {
        accept_range_by_platform(start, min_u64(t.phys_base, end));
        start = t.phys_base;
    }
    if (t.phys_base > end) return;
    const uint64_t coverage_end = t.phys_base + t.coverage;
    if (end > coverage_end) {
        const uint64_t from = max_u64(start, coverage_end);
        accept_range_by_platform(from, end);
        end = from;
    }
    const uint64_t count = (end - start) / t.unit;
    if (count != 0)
        bitmap_set_range(t.bitmap, static_cast<uint32_t>((start - t.phys_base) / t.unit), static_cast<uint32_t>(count));
}

void unaccepted_accept_range(uint64_t start, uint64_t size) {
    table_view t;
    if (!open_table(unaccepted_table, &t)) return;
    const uint64_t end = size > UINT64_MAX - start ? UINT64_MAX : start + size;
    if (t.phys_base > end) return;
    uint64_t first = (max_u64(start, t.phys_base) - t.phys_base) / t.unit;
    const uint64_t last = (min_u64(t.coverage, end - t.phys_base) + t.unit - 1) / t.unit;
    for (;;) {
        const uint64_t a = bitmap_next_set(t.bitmap, last, first);
        const uint64_t b = bitmap_next_clear(t.bitmap, last, a + 1);
        if (a >= last) return;
        accept_range_by_platform(t.phys_base + a * t.unit, t.phys_base + b * t.unit);
        bitmap_clear_range(t.bitmap, static_cast<uint32_t>(a), static_cast<uint32_t>(b - a));
        first = b + 1;
    }
}

}  // namespace boot
