#include "decompressor/tables/acpi.h"

#include <stddef.h>

#include "arch/phys.h"
#include "boot/boot_params.h"
#include "decompressor/lib/cmdline.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/string.h"
#include "decompressor/tables/efi_tables.h"

namespace boot {

mem_region immovable_ranges[MAX_IMMOVABLE_RANGES];

namespace {

constexpr uint64_t RSDP_V1_LENGTH = 20;

uint8_t byte_sum(const uint8_t* p, uint64_t n) {
    uint8_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    return sum;
}

// The first RSDP at a 16-byte step of [base, base + length): signature,
// 20-byte checksum and, from revision 2 on, the 36-byte checksum. Every
// step inside the area is a candidate; the checked bytes of the last ones
// run past its end, into the memory that follows (below 1 MiB there always
// is some).
uint64_t scan_for_rsdp(uint64_t base, uint64_t length) {
    const uint64_t last_step = length - 16;
    const uint8_t* area = static_cast<const uint8_t*>(arch::phys_ptr(base, last_step + sizeof(acpi_table_rsdp)));
    for (uint64_t off = 0; off <= last_step; off += 16) {
        const uint8_t* p = area + off;
        if (mem_differ(p, "RSD PTR ", 8) != 0) continue;
        if (byte_sum(p, RSDP_V1_LENGTH) != 0) continue;
        if (p[offsetof(acpi_table_rsdp, revision)] > 1 && byte_sum(p, sizeof(acpi_table_rsdp)) != 0) continue;
        return base + off;
    }
    return 0;
}

static_assert(BIOS_EBDA_SCAN_LENGTH % 16 == 0 && (BIOS_ROM_AREA_END - BIOS_ROM_AREA_START) % 16 == 0);

uint64_t bios_rsdp_scan() {
    const uint16_t segment = arch::phys_read<uint16_t>(BIOS_EBDA_SEGMENT_WORD);
    if (segment > 0x40) {
        const uint64_t found = scan_for_rsdp(uint64_t{segment} << 4, BIOS_EBDA_SCAN_LENGTH);
        if (found != 0) return found;
    }
    return scan_for_rsdp(BIOS_ROM_AREA_START, BIOS_ROM_AREA_END - BIOS_ROM_AREA_START);
}

uint64_t efi_rsdp(const boot_params* bp) {
    if (efi_systab_address(bp) == 0) fatal_error("EFI support advertised, but unable to locate system table.");
    uint64_t table = 0;
    uint32_t count = 0;
    if (efi_config_table_location(bp, &table, &count) != 0 || table == 0) fatal_error("EFI config table not found.");
    const uint64_t v2 = efi_find_config_entry(bp, table, count, efi::ACPI_20_TABLE_GUID);
    if (v2 != 0) return v2;
    return efi_find_config_entry(bp, table, count, efi::ACPI_TABLE_GUID);
}

// The RSDP named by "acpi_rsdp=" when its whole value is a non-zero
// hexadecimal number; else the block's acpi_rsdp_addr.
uint64_t srat_rsdp(const boot_params* bp) {
    char value[19];
    memset(value, 0, sizeof value);
    const int len = cmdline_option_value("acpi_rsdp", value, sizeof value);
    uint64_t address = 0;
    // A value longer than the buffer is cut short: never parse a prefix.
    if (len >= 0 && len < static_cast<int>(sizeof value) && parse_unsigned_strict(value, 16, &address) == 0 &&
        address != 0)
        return address;
    return bp->acpi_rsdp_addr;
}

bool table_is(uint64_t table, const char* signature) { return mem_differ(arch::phys_ptr(table, 4), signature, 4) == 0; }

// The first non-zero entry of the root table that points at an SRAT.
uint64_t find_srat(uint64_t root, uint64_t entry_size) {
    const uint32_t len = arch::phys_read<uint32_t>(root + offsetof(acpi_table_header, length));
    if (len < sizeof(acpi_table_header) + entry_size) return 0;
    if (root > UINT64_MAX - len) return 0;
    const uint64_t entries = (len - sizeof(acpi_table_header)) / entry_size;
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t at = root + sizeof(acpi_table_header) + i * entry_size;
        const uint64_t table =
            entry_size == 8 ? arch::phys_read<uint64_t>(at) : uint64_t{arch::phys_read<uint32_t>(at)};
        if (table != 0 && table_is(table, "SRAT")) return table;
    }
    return 0;
}

}  // namespace

uint64_t find_acpi_rsdp() {
    const boot_params* bp = current_boot_params();
    if (bp == nullptr) return 0;
    if (bp->acpi_rsdp_addr != 0) return bp->acpi_rsdp_addr;
    if (efi_firmware_kind(bp) != EFI_FIRMWARE_NONE) {
        const uint64_t found = efi_rsdp(bp);
        if (found != 0) return found;
    }
    return bios_rsdp_scan();
}

int collect_immovable_memory() {
    const boot_params* bp = current_boot_params();
    if (bp == nullptr) return 0;
    char acpi[10];
    if (cmdline_option_value("acpi", acpi, sizeof acpi) == 3 && strncmp(acpi, "off", 3) == 0) return 0;

    const uint64_t rsdp = srat_rsdp(bp);
    if (rsdp == 0) return 0;

    const int v = cmdline_option_value("acpi", acpi, sizeof acpi);
    const bool want_rsdt = v == 4 && strncmp(acpi, "rsdt", 4) == 0;
    uint64_t root = arch::phys_read<uint32_t>(rsdp + offsetof(acpi_table_rsdp, rsdt_physical_address));
    uint64_t entry_size = 4;
    if (!want_rsdt && arch::phys_read<uint8_t>(rsdp + offsetof(acpi_table_rsdp, revision)) > 1) {
        const uint64_t xsdt = arch::phys_read<uint64_t>(rsdp + offsetof(acpi_table_rsdp, xsdt_physical_address));
        if (xsdt != 0) {
            root = xsdt;
            entry_size = 8;
        }
    }
    if (root == 0) return 0;

    const uint64_t srat = find_srat(root, entry_size);
    if (srat == 0) return 0;
    const uint32_t srat_len = arch::phys_read<uint32_t>(srat + offsetof(acpi_table_header, length));
    // Subtable lengths are bytes, so p stays below end + 256 without wrapping.
    if (srat > UINT64_MAX - 256 - srat_len) return 0;
    const uint64_t end = srat + srat_len;

    int n = 0;
    for (uint64_t p = srat + sizeof(acpi_table_srat); p + sizeof(acpi_subtable_header) < end;) {
        const auto sub = arch::phys_read<acpi_subtable_header>(p);
        if (sub.length == 0) return 0;
        if (sub.type == ACPI_SRAT_TYPE_MEMORY_AFFINITY) {
            // A memory entry cut short by its own length or the table's is malformed.
            if (sub.length < sizeof(acpi_srat_mem_affinity) || sizeof(acpi_srat_mem_affinity) > end - p) return 0;
            const auto mem = arch::phys_read<acpi_srat_mem_affinity>(p);
            if ((mem.flags & ACPI_SRAT_MEM_HOT_PLUGGABLE) == 0 && mem.length != 0) {
                immovable_ranges[n] = {mem.base_address, mem.length};
                ++n;
            }
            if (n >= static_cast<int>(MAX_IMMOVABLE_RANGES)) return 0;
        }
        p += sub.length;
    }
    return n;
}

}  // namespace boot
