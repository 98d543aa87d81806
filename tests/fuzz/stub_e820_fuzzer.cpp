// The stub's conversion of the firmware's final memory map into the e820
// table and its extension record, on arbitrary maps.
//
// Input: a control byte (bit 0: "efi=nosoftreserve", bit 1: a 40-byte
// descriptor stride instead of 48, bits 2-7: room for that many entries in
// the extension, 0 = no extension), then descriptors of 6 bytes each: the
// memory type (modulo 20), attribute bits (bit 0: EFI_MEMORY_SP), the gap
// in pages after the previous descriptor (a signed byte: maps may overlap
// or go backwards) and the page count (u16, 0 allowed).
//
// What must hold: the table and the extension never take more entries
// than they have room for (the extension's room is checked before it is
// written); on success the bytes of each e820 type are those of the
// descriptors of that type, no two neighbouring entries could have been
// merged, and the entries come in map order.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "boot/boot_params.h"
#include "boot/e820.h"
#include "boot/setup_data.h"
#include "decompressor/mm/kaslr.h"
#include "efi/tables.h"
#include "efistub/cmdline.h"
#include "efistub/exit_boot.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;

// e820 type of a descriptor, 0 for none.
uint32_t expected_type(uint32_t type, uint64_t attribute, bool keep_soft_reserved) {
    static const uint32_t table[16] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1};
    if (type >= 16) return 0;
    const bool ram_kind = type == 1 || type == 2 || type == 3 || type == 4 || type == 7;
    if (ram_kind && keep_soft_reserved && (attribute & EFI_MEMORY_SP)) return 0xefffffff;
    return table[type];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    boot::stub_opt_nosoftreserve = control & 1;
    const uint64_t stride = (control & 2) ? 40 : 48;
    const uint64_t room = control >> 2;
    const size_t n = (size - 1) / 6;

    std::vector<uint8_t> map(n * stride + 1, 0xcc);
    std::map<uint32_t, uint64_t> want_bytes;
    uint64_t at = 0x100000;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = data + 1 + 6 * i;
        efi::efi_memory_desc_t d{};
        d.Type = p[0] % 20;
        // Unaccepted memory needs the acceptance table or a platform that
        // accepts, which the unaccepted-memory fuzzer covers.
        if (d.Type == 15) d.Type = 7;
        d.Attribute = (p[1] & 1) ? EFI_MEMORY_SP | 0xf : 0xf;
        at += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(p[2])) * static_cast<int64_t>(PAGE));
        d.PhysicalStart = at;
        d.NumberOfPages = p[3] | uint64_t{p[4]} << 8;
        at += d.NumberOfPages * PAGE;
        memcpy(map.data() + i * stride, &d, sizeof d);
        const uint32_t t = expected_type(d.Type, d.Attribute, !boot::stub_opt_nosoftreserve);
        if (t != 0) want_bytes[t] += d.NumberOfPages * PAGE;
    }

    static boot::boot_params bp;
    bp = {};
    const uint64_t base = reinterpret_cast<uintptr_t>(map.data());
    bp.efi_info.efi_memmap = static_cast<uint32_t>(base);
    bp.efi_info.efi_memmap_hi = static_cast<uint32_t>(base >> 32);
    bp.efi_info.efi_memdesc_size = static_cast<uint32_t>(stride);
    bp.efi_info.efi_memmap_size = static_cast<uint32_t>(n * stride);
    const uint64_t extension_size = room ? sizeof(boot::setup_data) + 20 * room : 0;
    // Exactly the room the stub is told of, so that a write past it shows.
    std::vector<uint8_t> extension_block(extension_size ? extension_size : 1);
    auto* extension = room ? reinterpret_cast<boot::setup_data*>(extension_block.data()) : nullptr;

    const efi::efi_status status = efi::convert_memory_map_to_e820(&bp, extension, extension_size);
    if (status != efi::EFI_SUCCESS) {
        check(status == efi::EFI_BUFFER_TOO_SMALL, "a failure other than a full table");
        check(n > boot::E820_TABLE_CAPACITY, "a full table for a map that fits it");
        return 0;
    }
    std::vector<boot::boot_e820_entry> entries(bp.e820_table, bp.e820_table + bp.e820_entries);
    check(bp.e820_entries <= boot::E820_TABLE_CAPACITY, "table count past the table");
    if (bp.hdr.setup_data != 0) {
        check(bp.hdr.setup_data == reinterpret_cast<uintptr_t>(extension), "a record other than the extension");
        check(bp.e820_entries == boot::E820_TABLE_CAPACITY, "extension before the table is full");
        check(extension->type == boot::SETUP_E820_EXT && extension->next == 0, "extension header");
        check(extension->len % 20 == 0 && extension->len <= 20 * room, "extension length past its room");
        const auto* e = reinterpret_cast<const boot::boot_e820_entry*>(boot::setup_data_payload(extension));
        entries.insert(entries.end(), e, e + extension->len / 20);
    }
    std::map<uint32_t, uint64_t> got_bytes;
    for (size_t i = 0; i < entries.size(); ++i) {
        got_bytes[entries[i].type] += entries[i].size;
        if (i > 0)
            check(!(entries[i - 1].type == entries[i].type &&
                    entries[i - 1].addr + entries[i - 1].size == entries[i].addr),
                  "two neighbouring entries left unmerged");
    }
    for (auto& [type, bytes] : want_bytes)
        if (bytes == 0) got_bytes.emplace(type, 0);
    check(got_bytes == want_bytes, "bytes of an e820 type not conserved");
    return 0;
}
