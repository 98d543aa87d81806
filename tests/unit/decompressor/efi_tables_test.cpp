/*
 * Builds EFI system tables, configuration tables and setup_data chains in fake physical memory and
 * checks how the decompressor finds its way through them. The tests follow the order of a real
 * lookup: the loader signature gives the firmware kind, the system table or a setup_data record
 * gives the table's address and count, and a GUID search over that table gives the entry's
 * address. Tables must be placed and boot_params filled in before the call, since the code under
 * test reads nothing else.
 */
#include "decompressor/tables/efi_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace {

using test::config_entry;
using test::firmware;

// Used in failure messages, where addresses are easier to compare in hex. The longest result is
// 0x, 16 digits and the terminator, 19 bytes in all.
std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return text;
}

struct kind_case {
    // Compared as exactly four bytes that may include NULs, so it has to be copied and printed
    // with an explicit length rather than as a C string.
    const char* signature;  // 4 bytes
    uint32_t systab;
    uint32_t systab_hi;
    // The kind depends on the signature alone, while the address joins both halves whatever the
    // signature is: systab 0x1000 with systab_hi 1 gives 0x100001000.
    int kind;
    uint64_t address;
};

TEST(EfiTables, FirmwareKindAndSystemTable) {
    const kind_case cases[] = {
        {"EL64", 0x7f9ee018, 0, boot::EFI_FIRMWARE_64, 0x7f9ee018},
        {"EL32", 0x3f8e0000, 0, boot::EFI_FIRMWARE_32, 0x3f8e0000},
        {"EL64", 0x1000, 0x1, boot::EFI_FIRMWARE_64, 0x100001000},
        {"el64", 0x1000, 0, boot::EFI_FIRMWARE_NONE, 0x1000},  // the address ignores the signature
        {"EL6\0", 0, 0, boot::EFI_FIRMWARE_NONE, 0},
        {"EL33", 0, 0x2, boot::EFI_FIRMWARE_NONE, 0x200000000},
        {"\0\0\0\0", 0, 0, boot::EFI_FIRMWARE_NONE, 0},
    };
    for (const auto& c : cases) {
        boot::boot_params bp{};
        std::memcpy(&bp.efi_info.efi_loader_signature, c.signature, 4);
        bp.efi_info.efi_systab = c.systab;
        bp.efi_info.efi_systab_hi = c.systab_hi;
        const std::string what = std::string("signature ") + testing::PrintToString(std::string(c.signature, 4));
        EXPECT_EQ(boot::efi_firmware_kind(&bp), c.kind) << what;
        EXPECT_EQ(boot::efi_systab_address(&bp), c.address) << what;
    }
}

// One setup_data record of a chain; chains are laid out from 0x90000 on,
// 0x100 bytes apart, each linked to the next unless `next` says otherwise.
struct record {
    uint32_t type;
    // The length the header claims. place_chain writes the full type 4 payload whatever this says,
    // so a short length is the only thing that can make the reader ignore it.
    uint32_t len;
    uint64_t tables;  // efi_setup_data.tables for type 4
};

constexpr uint64_t CHAIN_BASE = 0x90000;
constexpr uint64_t SYSTAB = 0x7f9ee018;
constexpr uint64_t SYSTAB_TABLES = 0x7f9ee818;
// Differs from SYSTAB_TABLES, so the result tells which of the two sources the address came from.
constexpr uint64_t HANDED_OVER = 0x7e000000;

struct location_case {
    const char* what;
    const char* signature;
    uint64_t systab;
    std::vector<record> chain;
    bool loop;  // the last record points back at the first
    int result;
    uint64_t table;
    uint32_t count;
};

// Writes the headers and, for type 4 only, the payload right behind the header. Three records land
// at 0x90000, 0x90100 and 0x90200, and the last one links to 0 or, with loop set, back to 0x90000.
void place_chain(firmware& fw, const std::vector<record>& chain, bool loop) {
    // With no records the header's setup_data field is left as the fixture made it.
    if (chain.empty()) return;
    fake::phys_region(CHAIN_BASE, chain.size() * 0x100);
    for (size_t i = 0; i < chain.size(); ++i) {
        const uint64_t at = CHAIN_BASE + i * 0x100;
        const uint64_t next = i + 1 < chain.size() ? at + 0x100 : (loop ? CHAIN_BASE : 0);
        fake::phys_store(at, boot::setup_data{next, chain[i].type, chain[i].len});
        if (chain[i].type == boot::SETUP_EFI) {
            boot::efi_setup_data data{};
            data.fw_vendor = 0x7f9ee100;
            data.tables = chain[i].tables;
            fake::phys_store(at + sizeof(boot::setup_data), data);
        }
    }
    fw.bp.hdr.setup_data = CHAIN_BASE;
}

TEST(EfiTables, ConfigTableLocation) {
    const record efi_handed{boot::SETUP_EFI, 96, HANDED_OVER};
    const record efi_zero{boot::SETUP_EFI, 96, 0};
    // A type 4 record replaces only the address; the count of 9 still comes from the system table.
    // The search stops at the first type 4 record even if its tables field is 0, so a second one
    // holding an address is not consulted. The looping rows must return at all: a walk without a
    // limit would hang the test here.
    const location_case cases[] = {
        {"64-bit, no setup_data", "EL64", SYSTAB, {}, false, 0, SYSTAB_TABLES, 9},
        {"64-bit, type 4 with tables 0", "EL64", SYSTAB, {efi_zero}, false, 0, SYSTAB_TABLES, 9},
        {"64-bit, type 4 with tables", "EL64", SYSTAB, {efi_handed}, false, 0, HANDED_OVER, 9},
        {"64-bit, type 4 after others",
         "EL64",
         SYSTAB,
         {{1, 40, 0}, {3, 0x40, 0}, efi_handed},
         false,
         0,
         HANDED_OVER,
         9},
        {"64-bit, only the first type 4 counts", "EL64", SYSTAB, {efi_zero, efi_handed}, false, 0, SYSTAB_TABLES, 9},
        {"64-bit, type 4 too short for tables",
         "EL64",
         SYSTAB,
         {{boot::SETUP_EFI, 16, HANDED_OVER}},
         false,
         0,
         SYSTAB_TABLES,
         9},
        {"64-bit, chain looping without type 4",
         "EL64",
         SYSTAB,
         {{1, 40, 0}, {5, 8, 0}, {3, 0x40, 0}},
         true,
         0,
         SYSTAB_TABLES,
         9},
        {"64-bit, self-linked record", "EL64", SYSTAB, {{1, 40, 0}}, true, 0, SYSTAB_TABLES, 9},
        {"32-bit ignores type 4", "EL32", SYSTAB, {efi_handed}, false, 0, SYSTAB_TABLES, 9},
        {"no system table", "EL64", 0, {efi_handed}, false, -22, 1, 1},
        {"no firmware signature", "EL65", SYSTAB, {}, false, -22, 1, 1},
    };
    for (const auto& c : cases) {
        firmware fw;
        std::vector<config_entry> entries(9, config_entry{test::HOB_LIST_GUID, 0x7f000000});
        // With no system table address there is nothing to place, and the lookup has to fail
        // before it reads any memory.
        if (c.systab != 0) {
            if (std::strcmp(c.signature, "EL32") == 0)
                fw.place_efi32(static_cast<uint32_t>(c.systab), static_cast<uint32_t>(SYSTAB_TABLES), entries);
            else
                fw.place_efi64(c.systab, SYSTAB_TABLES, entries);
        }
        fw.set_efi(c.signature, c.systab);
        place_chain(fw, c.chain, c.loop);
        // Both outputs start at 1, a value no successful row produces, so the two failing rows
        // prove that an error leaves them untouched.
        uint64_t table = 1;
        uint32_t count = 1;
        EXPECT_EQ(boot::efi_config_table_location(&fw.bp, &table, &count), c.result) << c.what;
        EXPECT_EQ(table, c.table) << c.what << ": got " << hex(table);
        EXPECT_EQ(count, c.count) << c.what;
    }
}

// -22 is the negative of EINVAL. Whichever pointer is null, the other output must keep its 5, so a
// caller never sees half a result.
TEST(EfiTables, ConfigTableLocationNeedsBothOutputs) {
    firmware fw;
    fw.place_efi64(SYSTAB, SYSTAB_TABLES, {{test::HOB_LIST_GUID, 1}});
    uint64_t table = 5;
    uint32_t count = 5;
    EXPECT_EQ(boot::efi_config_table_location(&fw.bp, nullptr, &count), -22);
    EXPECT_EQ(boot::efi_config_table_location(&fw.bp, &table, nullptr), -22);
    EXPECT_EQ(table, 5u);
    EXPECT_EQ(count, 5u);
}

// The configuration table of a 64-bit virtual-machine firmware, in the order
// such a firmware publishes it.
std::vector<config_entry> vm_firmware_tables() {
    // The order matters to the tests: ACPI 2.0 sits at index 5 and the second SMBIOS entry at
    // index 6, so a count of 5 hides both.
    return {
        {test::HOB_LIST_GUID, 0x7fb4d018},     {test::DXE_SERVICES_TABLE_GUID, 0x7fb4ef18},
        {test::SMBIOS_TABLE_GUID, 0x7f9b5000}, {test::SMBIOS3_TABLE_GUID, 0x7f9b4000},
        {efi::ACPI_TABLE_GUID, 0x7fb7e014},    {efi::ACPI_20_TABLE_GUID, 0x7fb7e014},
        {test::SMBIOS_TABLE_GUID, 0x11111111},  // a later duplicate is never reached
    };
}

struct find_case {
    const char* what;
    const char* signature;
    boot::efi_guid_t guid;
    // May be smaller than the seven entries in memory, which shows that the limit comes from the
    // argument and not from the system table.
    uint32_t count;  // of the placed entries that the lookup is told about
    // The address stored with the GUID, or 0 when the search finds nothing.
    uint64_t result;
};

TEST(EfiTables, FindConfigEntry) {
    const find_case cases[] = {
        {"64-bit ACPI 2.0", "EL64", efi::ACPI_20_TABLE_GUID, 7, 0x7fb7e014},
        {"64-bit first of two SMBIOS entries", "EL64", test::SMBIOS_TABLE_GUID, 7, 0x7f9b5000},
        {"64-bit first entry", "EL64", test::HOB_LIST_GUID, 7, 0x7fb4d018},
        {"64-bit entry beyond the count", "EL64", efi::ACPI_20_TABLE_GUID, 5, 0},
        {"64-bit count 0", "EL64", test::HOB_LIST_GUID, 0, 0},
        {"64-bit absent GUID", "EL64", boot::efi_guid_t{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, 7, 0},
        {"32-bit ACPI 2.0", "EL32", efi::ACPI_20_TABLE_GUID, 7, 0x7fb7e014},
        {"32-bit last entry", "EL32", test::SMBIOS_TABLE_GUID, 7, 0x7f9b5000},
        {"no firmware", "EL16", test::HOB_LIST_GUID, 7, 0},
    };
    constexpr uint64_t TABLES = 0x7fb4c000;
    for (const auto& c : cases) {
        firmware fw;
        // The entry size differs between the two layouts, so the placed table has to match the
        // signature. Any other signature gets the 64-bit table, and the "EL16" row must still find
        // nothing although the entry is there.
        if (std::strcmp(c.signature, "EL32") == 0)
            fw.place_efi32(0x7f000000, TABLES, vm_firmware_tables());
        else
            fw.place_efi64(0x7f000000, TABLES, vm_firmware_tables());
        fw.set_efi(c.signature, 0x7f000000);
        const uint64_t got = boot::efi_find_config_entry(&fw.bp, TABLES, c.count, c.guid);
        EXPECT_EQ(got, c.result) << c.what << ": got " << hex(got);
    }
}

TEST(EfiTables, FindConfigEntryReadsOnlyUpToTheMatch) {
    firmware fw;
    // The system table claims far more entries than the memory holds.
    fw.place_efi64(0x7f000000, 0x7fb4c000, vm_firmware_tables());
    // The match is at index 3, so at most four entries may be touched. Checking the whole claimed
    // range first, or reading ahead, would run off the placed table.
    EXPECT_EQ(boot::efi_find_config_entry(&fw.bp, 0x7fb4c000, 0xffffffff, test::SMBIOS3_TABLE_GUID), 0x7f9b4000u);
    // A table placed at the top of the address space ends the search
    // instead of wrapping around to address 0.
    EXPECT_EQ(boot::efi_find_config_entry(&fw.bp, UINT64_MAX - 10, 3, test::HOB_LIST_GUID), 0u);
}

}  // namespace
