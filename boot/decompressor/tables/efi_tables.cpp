/*
 * Locates the UEFI configuration table and looks up entries in it by GUID, starting from what
 * boot_params records. The loader signature selects the 32- or 64-bit record layouts, and firmware
 * memory is read through arch::phys_read by physical address. A caller first obtains the table's
 * address and entry count, then passes both to the lookup along with the same boot_params, so that
 * the entry size matches.
 */
#include "decompressor/tables/efi_tables.h"

#include <stddef.h>

#include "arch/phys.h"
#include "boot/setup_data.h"
#include "decompressor/lib/string.h"
#include "decompressor/tables/setup_data_walk.h"

namespace boot {

namespace {

// The `tables` field of the first type-4 setup_data record, or 0 when the
// chain has none, that record is too short to hold the field, or the chain
// loops back on itself before one.
uint64_t setup_data_efi_tables(const boot_params* bp) {
    for (setup_data_walk w(bp->hdr.setup_data); w.node != 0;) {
        const setup_data header = arch::phys_read<setup_data>(w.node);
        if (header.type == SETUP_EFI) {
            constexpr uint64_t need = offsetof(efi_setup_data, tables) + sizeof(uint64_t);
            // len counts the bytes after the record header, so the header's size is not part of
            // need.
            if (header.len < need) return 0;
            return arch::phys_read<uint64_t>(w.node + sizeof(setup_data) + offsetof(efi_setup_data, tables));
        }
        // A record whose next points to itself is read once: the first advance sets mark to it,
        // sees next equal mark and clears node.
        w.advance(header.next);
    }
    return 0;
}

}  // namespace

int efi_firmware_kind(const boot_params* bp) {
    const char* signature = reinterpret_cast<const char*>(&bp->efi_info.efi_loader_signature);
    // The four signature bytes are compared in memory order and have no terminator, hence the
    // bound.
    if (strncmp(signature, "EL64", 4) == 0) return EFI_FIRMWARE_64;
    if (strncmp(signature, "EL32", 4) == 0) return EFI_FIRMWARE_32;
    return EFI_FIRMWARE_NONE;
}

uint64_t efi_systab_address(const boot_params* bp) {
    // Widening comes before the shift: high word 1 and low word 0x80000000 give 0x180000000.
    return uint64_t{bp->efi_info.efi_systab_hi} << 32 | bp->efi_info.efi_systab;
}

int efi_config_table_location(const boot_params* bp, uint64_t* table, uint32_t* count) {
    if (table == nullptr || count == nullptr) return -22;
    const uint64_t st = efi_systab_address(bp);
    if (st == 0) return -22;
    switch (efi_firmware_kind(bp)) {
        case EFI_FIRMWARE_64: {
            const auto systab = arch::phys_read<efi_system_table_64_t>(st);
            // A zero result keeps the system table's own address. Only the address is replaced;
            // the entry count still comes from the system table.
            const uint64_t handed_over = setup_data_efi_tables(bp);
            *table = handed_over != 0 ? handed_over : systab.ConfigurationTable;
            *count = static_cast<uint32_t>(systab.NumberOfTableEntries);
            return 0;
        }
        case EFI_FIRMWARE_32: {
            const auto systab = arch::phys_read<efi_system_table_32_t>(st);
            *table = systab.ConfigurationTable;
            *count = systab.NumberOfTableEntries;
            return 0;
        }
        default: return -22;
    }
}

uint64_t efi_find_config_entry(const boot_params* bp, uint64_t table, uint32_t count, const efi_guid_t& guid) {
    const int kind = efi_firmware_kind(bp);
    if (kind == EFI_FIRMWARE_NONE) return 0;
    const uint64_t stride = kind == EFI_FIRMWARE_64 ? sizeof(efi_config_table_64_t) : sizeof(efi_config_table_32_t);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t offset = uint64_t{i} * stride;
        // Tests the entry's last byte without overflowing: with 24-byte entries and a table at
        // UINT64_MAX - 23, entry 0 just fits and entry 1 ends the search.
        if (table > UINT64_MAX - (offset + stride - 1)) return 0;  // entry would wrap past 2^64
        const uint64_t entry = table + offset;
        if (kind == EFI_FIRMWARE_64) {
            const auto e = arch::phys_read<efi_config_table_64_t>(entry);
            // The first match decides, so a matching entry whose VendorTable is 0 looks the same
            // as no match.
            if (mem_differ(&e.VendorGuid, &guid, sizeof guid) == 0) return e.VendorTable;
        } else {
            const auto e = arch::phys_read<efi_config_table_32_t>(entry);
            if (mem_differ(&e.VendorGuid, &guid, sizeof guid) == 0) return e.VendorTable;
        }
    }
    return 0;
}

}  // namespace boot
