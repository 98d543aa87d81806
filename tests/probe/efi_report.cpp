/*
 * Turns the UEFI memory facts reachable from boot_params into report lines. Three independent
 * reports run in a fixed order: the descriptors of efi_info, the memory-map configuration table,
 * and the e820 entries kept in setup_data. They share just the output sink and the readable
 * callback, which is asked before memory is peeked. A failed check ends that one report, and the
 * next still runs.
 */
#include "efi_report.h"

#include "../../boot/efistub/services.h"
#include "boot/setup_data.h"
#include "efi/guids.h"
#include "efi/tables.h"

namespace probe {
namespace {

constexpr uint64_t MAX_DESCRIPTORS = 1024;
constexpr unsigned MAX_SETUP_DATA = 64;

void report_memory_map(const boot::efi_info& ei, readable_fn readable, const out& o) {
    uint64_t map = (static_cast<uint64_t>(ei.efi_memmap_hi) << 32) | ei.efi_memmap;
    uint64_t stride = ei.efi_memdesc_size;
    // A stride below the structure size would make the field reads overlap the next descriptor;
    // this also keeps a zero stride from reaching the division.
    if (stride < sizeof(efi::efi_memory_desc_t)) {
        o.key("efi_memdescs");
        o.put("none\n");
        return;
    }
    uint64_t n = ei.efi_memmap_size / stride;
    // The count is bounded before the product is used, so n * stride stays small.
    if (n > MAX_DESCRIPTORS || !readable(map, n * stride)) {
        o.key("efi_memdescs");
        o.put("unreadable\n");
        return;
    }
    o.key("efi_memdescs");
    o.hex(n);
    o.put("\n");
    for (uint64_t i = 0; i < n; ++i) {
        // Steps by the reported stride, not by sizeof, because firmware may use larger descriptors
        // than the structure declared here.
        uint64_t d = map + i * stride;
        uint64_t v[4] = {peek<uint32_t>(d + offsetof(efi::efi_memory_desc_t, Type)),
                         peek<uint64_t>(d + offsetof(efi::efi_memory_desc_t, PhysicalStart)),
                         peek<uint64_t>(d + offsetof(efi::efi_memory_desc_t, NumberOfPages)),
                         peek<uint64_t>(d + offsetof(efi::efi_memory_desc_t, Attribute))};
        o.key_n("efi_memdesc", i);
        o.list(v, 4);
    }
}

void report_memory_map_table(const boot::efi_info& ei, readable_fn readable, const out& o) {
    o.key("efi_mmap_table");
    const uint64_t table =
        find_config_table(ei, readable, reinterpret_cast<const uint8_t*>(&efi::memory_map_table_guid));
    if (table == 0) {
        o.put("none\n");
        return;
    }
    // The lookup result 1 is treated as unreadable, not as an address.
    if (table == 1 || !readable(table, sizeof(efi::memory_map_record))) {
        o.put("unreadable\n");
        return;
    }
    const auto rec = peek<efi::memory_map_record>(table);
    uint64_t v[5] = {table, rec.map_size, rec.descriptor_size, rec.descriptor_version, rec.buffer_size};
    o.list(v, 5);
}

void report_e820_extension(const boot::boot_params& bp, readable_fn readable, const out& o) {
    uint64_t next = bp.hdr.setup_data;
    // Numbering goes on from the main table: with 128 entries there, the first one here is
    // e820_ext.128.
    uint64_t index = bp.e820_entries, count = 0;
    // The limit also ends a chain that loops back on itself.
    for (unsigned n = 0; next && n < MAX_SETUP_DATA; ++n) {
        if (!readable(next, sizeof(boot::setup_data))) break;
        const auto rec = peek<boot::setup_data>(next);
        if (rec.type == boot::SETUP_E820_EXT && readable(next + sizeof(boot::setup_data), rec.len)) {
            // A tail shorter than one entry is ignored.
            for (uint32_t off = 0; off + sizeof(boot::boot_e820_entry) <= rec.len;
                 off += sizeof(boot::boot_e820_entry)) {
                const auto e = peek<boot::boot_e820_entry>(next + sizeof(boot::setup_data) + off);
                uint64_t v[3] = {e.addr, e.size, e.type};
                o.key_n("e820_ext", index++);
                o.list(v, 3);
                ++count;
            }
        }
        next = rec.next;
    }
    o.key("e820_ext_entries");
    o.hex(count);
    o.put("\n");
}

}  // namespace

void report_efi_memory(const boot::boot_params& bp, readable_fn readable, put_fn put) {
    const out o{put};
    report_memory_map(bp.efi_info, readable, o);
    report_memory_map_table(bp.efi_info, readable, o);
    report_e820_extension(bp, readable, o);
}

}  // namespace probe
