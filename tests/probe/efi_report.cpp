#include "efi_report.h"

#include "../../boot/efistub/services.h"
#include "boot/setup_data.h"
#include "efi/guids.h"
#include "efi/tables.h"

namespace probe {
namespace {

constexpr uint64_t MAX_DESCRIPTORS = 1024;
constexpr uint64_t MAX_TABLES = 128;
constexpr unsigned MAX_SETUP_DATA = 64;

struct out {
    put_fn put;

    void hex(uint64_t v) const {
        char buf[19] = {'0', 'x'};
        int shift = 60;
        while (shift > 0 && ((v >> shift) & 0xf) == 0) shift -= 4;
        unsigned i = 2;
        for (; shift >= 0; shift -= 4) buf[i++] = "0123456789abcdef"[(v >> shift) & 0xf];
        buf[i] = 0;
        put(buf);
    }
    void dec(uint64_t v) const {
        char buf[21];
        int i = 20;
        buf[i] = 0;
        do {
            buf[--i] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        put(buf + i);
    }
    void key(const char* k) const {
        put("PROBE ");
        put(k);
        put("=");
    }
    void key_n(const char* k, uint64_t n) const {
        put("PROBE ");
        put(k);
        put(".");
        dec(n);
        put("=");
    }
    // Values separated by commas, then the end of the line.
    void list(const uint64_t* v, unsigned n) const {
        for (unsigned i = 0; i < n; ++i) {
            if (i) put(",");
            hex(v[i]);
        }
        put("\n");
    }
};

template <typename T>
T peek(uint64_t addr) {
    T v;
    asm("" : "+r"(addr));  // a physical address, not an object the compiler knows
    __builtin_memcpy(&v, reinterpret_cast<const void*>(addr), sizeof v);
    return v;
}

bool same_guid(uint64_t addr, const efi::efi_guid_t& g) {
    const auto* want = reinterpret_cast<const uint8_t*>(&g);
    for (unsigned i = 0; i < sizeof g; ++i)
        if (peek<uint8_t>(addr + i) != want[i]) return false;
    return true;
}

void report_memory_map(const boot::efi_info& ei, readable_fn readable, const out& o) {
    uint64_t map = (static_cast<uint64_t>(ei.efi_memmap_hi) << 32) | ei.efi_memmap;
    uint64_t stride = ei.efi_memdesc_size;
    if (stride < sizeof(efi::efi_memory_desc_t)) {
        o.key("efi_memdescs");
        o.put("none\n");
        return;
    }
    uint64_t n = ei.efi_memmap_size / stride;
    if (n > MAX_DESCRIPTORS || !readable(map, n * stride)) {
        o.key("efi_memdescs");
        o.put("unreadable\n");
        return;
    }
    o.key("efi_memdescs");
    o.hex(n);
    o.put("\n");
    for (uint64_t i = 0; i < n; ++i) {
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
    uint64_t systab = (static_cast<uint64_t>(ei.efi_systab_hi) << 32) | ei.efi_systab;
    if (ei.efi_loader_signature != boot::EFI64_LOADER_SIGNATURE ||
        !readable(systab, sizeof(efi::efi_system_table_64_t)) ||
        peek<uint64_t>(systab) != efi::EFI_SYSTEM_TABLE_SIGNATURE) {
        o.put("unreadable\n");
        return;
    }
    const auto st = peek<efi::efi_system_table_64_t>(systab);
    uint64_t entry = sizeof(efi::efi_config_table_64_t);
    if (st.NumberOfTableEntries > MAX_TABLES ||
        !readable(st.ConfigurationTable, st.NumberOfTableEntries * entry)) {
        o.put("unreadable\n");
        return;
    }
    for (uint64_t i = 0; i < st.NumberOfTableEntries; ++i) {
        uint64_t e = st.ConfigurationTable + i * entry;
        if (!same_guid(e + offsetof(efi::efi_config_table_64_t, VendorGuid),
                       efi::memory_map_table_guid))
            continue;
        uint64_t table = peek<uint64_t>(e + offsetof(efi::efi_config_table_64_t, VendorTable));
        if (!readable(table, sizeof(efi::memory_map_record))) {
            o.put("unreadable\n");
            return;
        }
        const auto rec = peek<efi::memory_map_record>(table);
        uint64_t v[5] = {table, rec.map_size, rec.descriptor_size, rec.descriptor_version,
                         rec.buffer_size};
        o.list(v, 5);
        return;
    }
    o.put("none\n");
}

void report_e820_extension(const boot::boot_params& bp, readable_fn readable, const out& o) {
    uint64_t next = bp.hdr.setup_data;
    uint64_t index = bp.e820_entries, count = 0;
    for (unsigned n = 0; next && n < MAX_SETUP_DATA; ++n) {
        if (!readable(next, sizeof(boot::setup_data))) break;
        const auto rec = peek<boot::setup_data>(next);
        if (rec.type == boot::SETUP_E820_EXT &&
            readable(next + sizeof(boot::setup_data), rec.len)) {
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
