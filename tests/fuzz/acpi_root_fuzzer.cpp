// The ACPI root-pointer lookup on its firmware roads: the configuration
// tables of the UEFI system table that boot_params names (64- or 32-bit
// firmware, with or without a loader's type-4 setup_data record), then the
// scan of the EBDA and of the BIOS read-only area.
//
// Input: a control byte (bits 0-1: no firmware, 64-bit, 32-bit, 64-bit
// with a type-4 record; bit 2: no system table address; bit 3: the block's
// own acpi_rsdp_addr set; bit 4: a valid RSDP planted in the BIOS area;
// bit 5: one planted in the EBDA; bit 6: the type-4 record loops back on
// itself; bit 7: the planted ones of revision 2), the EBDA segment word,
// the planting offsets (a byte each, in 16-byte steps), the entry count
// and 24-byte entries (a GUID choice: 0 ACPI 2.0, 1 ACPI 1.0, else another
// GUID; then the vendor table), then bytes for the EBDA.
//
// The answer is checked against the lookup's rules: the block's own
// address first; on UEFI the first ACPI 2.0 entry's table, else the first
// ACPI 1.0 entry's, a fatal error when the system table or its tables are
// missing; then the first valid RSDP at a 16-byte step of the EBDA (when
// its segment is above 0x40) and of the BIOS area.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "decompressor/tables/acpi.h"
#include "efi/guids.h"
#include "efi/tables.h"
#include "fake_arch.h"
#include "fake_phys.h"
#include "fuzz_support.h"

namespace {

// The BIOS data area up to the EBDA segment word; an EBDA lies between it
// and the BIOS area, and each scan checks 20 bytes past its end.
constexpr uint64_t BDA_END = 0x410;
constexpr uint64_t SCAN_TAIL = 20;
constexpr uint16_t MAX_SEGMENT = (boot::BIOS_ROM_AREA_START - boot::BIOS_EBDA_SCAN_LENGTH - SCAN_TAIL) >> 4;
constexpr uint64_t SYSTAB_AT = 0x7e000000;
constexpr uint64_t CONFIG_AT = 0x7e100000;
constexpr uint64_t HANDED_CONFIG_AT = 0x7e200000;
constexpr uint64_t RECORD_AT = 0x7e300000;
constexpr uint64_t OWN_RSDP = 0x7fff0000;
constexpr size_t ENTRY_INPUT = 24;
constexpr size_t RSDP_SIZE = 36;

boot::boot_params params;

// A valid RSDP at p: signature, both checksums.
void plant_rsdp(uint8_t* p, uint8_t revision) {
    memset(p, 0, RSDP_SIZE);
    memcpy(p, "RSD PTR ", 8);
    p[15] = revision;
    p[8] = static_cast<uint8_t>(-byte_sum(p, 20));
    p[32] = static_cast<uint8_t>(-byte_sum(p, RSDP_SIZE));
}

// The first valid RSDP at a 16-byte step of [base, base + length) in low.
uint64_t scan(const uint8_t* low, uint64_t base, uint64_t length) {
    for (uint64_t at = base; at < base + length; at += 16) {
        const uint8_t* p = low + at;
        if (memcmp(p, "RSD PTR ", 8) != 0 || byte_sum(p, 20) != 0) continue;
        if (p[15] > 1 && byte_sum(p, RSDP_SIZE) != 0) continue;
        return at;
    }
    return 0;
}

struct entry {
    efi::efi_guid_t guid;
    uint64_t table;
};

// The vendor table of the first entry with guid, 0 for none.
uint64_t first(const std::vector<entry>& entries, const efi::efi_guid_t& guid) {
    for (const entry& e : entries)
        if (memcmp(&e.guid, &guid, sizeof guid) == 0) return e.table;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const uint8_t control = data[0];
    uint16_t segment;
    memcpy(&segment, data + 1, 2);
    if (segment > MAX_SEGMENT) segment = static_cast<uint16_t>(BDA_END / 16 + segment % (MAX_SEGMENT - BDA_END / 16));
    const uint8_t bios_step = data[3], ebda_step = data[4];
    const size_t n = data[5] % 16;
    data += 6;
    size -= 6;
    const int kind = control & 3;
    const bool native = kind == 1 || kind == 3;

    std::vector<entry> entries;
    for (; entries.size() < n && size >= ENTRY_INPUT; data += ENTRY_INPUT, size -= ENTRY_INPUT) {
        entry e{};
        if (data[0] == 0)
            e.guid = efi::ACPI_20_TABLE_GUID;
        else if (data[0] == 1)
            e.guid = efi::ACPI_TABLE_GUID;
        else
            memcpy(&e.guid, data, sizeof e.guid);
        memcpy(&e.table, data + 16, 8);
        if (!native) e.table &= 0xffffffff;
        entries.push_back(e);
    }

    fake::reset_phys();
    fake::reset_arch();
    // One buffer stands for low memory; the lookup sees only its regions
    // (the BDA, the EBDA when its segment is above 0x40, the BIOS area).
    static uint8_t low[boot::BIOS_ROM_AREA_END + SCAN_TAIL];
    memset(low, 0, sizeof low);
    memcpy(low + boot::BIOS_EBDA_SEGMENT_WORD, &segment, 2);
    const uint64_t ebda = uint64_t{segment} << 4;
    if (segment > 0x40)
        memcpy(low + ebda, data, size < boot::BIOS_EBDA_SCAN_LENGTH ? size : boot::BIOS_EBDA_SCAN_LENGTH);
    const uint8_t revision = (control & 0x80) ? 2 : 0;
    if (control & 0x10) plant_rsdp(low + boot::BIOS_ROM_AREA_START + 16 * uint64_t{bios_step}, revision);
    if ((control & 0x20) && segment > 0x40)
        plant_rsdp(low + ebda + 16 * static_cast<uint64_t>(ebda_step % 64), revision);

    const auto declare = [](uint64_t at, uint64_t length) { memcpy(fake::phys_region(at, length), low + at, length); };
    declare(0, BDA_END);
    if (segment > 0x40) declare(ebda, boot::BIOS_EBDA_SCAN_LENGTH + SCAN_TAIL);
    declare(boot::BIOS_ROM_AREA_START, boot::BIOS_ROM_AREA_END - boot::BIOS_ROM_AREA_START + SCAN_TAIL);

    params = {};
    if (control & 8) params.acpi_rsdp_addr = OWN_RSDP;
    const char* signature = native ? "EL64" : kind == 2 ? "EL32" : "NONE";
    memcpy(&params.efi_info.efi_loader_signature, signature, 4);
    const bool systab = (control & 4) == 0;
    if (systab) params.efi_info.efi_systab = static_cast<uint32_t>(SYSTAB_AT);

    // The tables: in the system table, or (64-bit) handed over in a record.
    const bool handed = kind == 3 && !entries.empty();
    const uint64_t config_at = handed ? HANDED_CONFIG_AT : CONFIG_AT;
    const size_t stride = native ? sizeof(efi::efi_config_table_64_t) : sizeof(efi::efi_config_table_32_t);
    if (!entries.empty()) {
        uint8_t* config = fake::phys_region(config_at, entries.size() * stride);
        for (size_t i = 0; i < entries.size(); ++i) {
            memcpy(config + i * stride, &entries[i].guid, sizeof entries[i].guid);
            memcpy(config + i * stride + sizeof entries[i].guid, &entries[i].table, native ? 8 : 4);
        }
    }
    if (native) {
        efi::efi_system_table_64_t st{};
        st.ConfigurationTable = handed ? 0x5a5a5a5a000 : entries.empty() ? 0 : CONFIG_AT;
        st.NumberOfTableEntries = entries.size();
        memcpy(fake::phys_region(SYSTAB_AT, sizeof st), &st, sizeof st);
    } else {
        efi::efi_system_table_32_t st{};
        st.ConfigurationTable = entries.empty() ? 0 : static_cast<uint32_t>(CONFIG_AT);
        st.NumberOfTableEntries = static_cast<uint32_t>(entries.size());
        memcpy(fake::phys_region(SYSTAB_AT, sizeof st), &st, sizeof st);
    }
    if (kind == 3) {
        // A type-4 record, the chain looping back onto it when asked.
        uint8_t* r = fake::phys_region(RECORD_AT, sizeof(boot::setup_data) + sizeof(boot::efi_setup_data));
        const boot::setup_data header{(control & 0x40) ? RECORD_AT : 0, boot::SETUP_EFI,
                                      static_cast<uint32_t>(sizeof(boot::efi_setup_data))};
        memcpy(r, &header, sizeof header);
        const uint64_t tables = handed ? HANDED_CONFIG_AT : 0;
        memcpy(r + sizeof header + offsetof(boot::efi_setup_data, tables), &tables, 8);
        params.hdr.setup_data = RECORD_AT;
    }
    boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&params);

    // What the lookup must answer; fatal when the firmware's tables are missing.
    uint64_t want = 0;
    bool fatal = false;
    if (params.acpi_rsdp_addr != 0) {
        want = params.acpi_rsdp_addr;
    } else {
        if (kind != 0) {
            fatal = !systab || entries.empty();
            want = first(entries, efi::ACPI_20_TABLE_GUID);
            if (want == 0) want = first(entries, efi::ACPI_TABLE_GUID);
        }
        if (want == 0 && segment > 0x40) want = scan(low, ebda, boot::BIOS_EBDA_SCAN_LENGTH);
        if (want == 0) want = scan(low, boot::BIOS_ROM_AREA_START, boot::BIOS_ROM_AREA_END - boot::BIOS_ROM_AREA_START);
    }

    uint64_t found = 0;
    bool halted = false;
    try {
        found = boot::find_acpi_rsdp();
    } catch (const fake::halted&) {
        halted = true;
    }
    check(halted == fatal, fatal ? "missing firmware tables not fatal" : "a lookup halted");
    if (!fatal) check(found == want, "not the root pointer the lookup order gives");

    boot::boot_params_ptr = 0;
    fake::reset_phys();
    return 0;
}
