/*
 * Backs tests with one boot_params block and its command line in host memory, and with firmware
 * tables in fake physical memory. Construction resets the fakes and then publishes the address of
 * bp, so code that reads boot_params_ptr works on this object until the destructor clears it. The
 * EFI helpers record a system table address in bp through set_efi and then store the tables that
 * address leads to. The pointer and the fakes are global, so two fixtures must not be alive at
 * once.
 */
#pragma once
// Firmware records for table-lookup tests: a boot_params in host memory
// (reached through boot_params_ptr, as the image reaches its own), and UEFI
// system and configuration tables placed in the fake physical memory.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "decompressor/tables/efi_tables.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "fake_phys.h"

namespace test {

// Holds the table address in 64 bits for both widths; place_efi32 cuts it to its low 32 bits.
struct config_entry {
    boot::efi_guid_t guid;
    uint64_t table;
};

class firmware {
public:
    firmware() {
        fake::reset_phys();
        fake::reset_arch();
        fake::console_reset();
        boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&bp);
    }
    ~firmware() {
        boot::boot_params_ptr = 0;
        fake::reset_phys();
    }
    // A copy would leave boot_params_ptr and the command line pointer aimed at the first object's
    // members.
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    // Keeps the text in the fixture because bp stores just its address, split over two 32-bit
    // fields. Changing cmdline directly afterwards may move the characters and leave bp with a
    // stale pointer.
    void set_cmdline(std::string line) {
        cmdline = std::move(line);
        const auto at = reinterpret_cast<uintptr_t>(cmdline.c_str());
        bp.hdr.cmd_line_ptr = static_cast<uint32_t>(at);
        bp.ext_cmd_line_ptr = static_cast<uint32_t>(at >> 32);
    }

    // Records firmware of the given width ("EL64"/"EL32") with its system
    // table at st.
    void set_efi(const char* signature, uint64_t st) {
        // Copies four characters without the terminating NUL, so the signature needs at least that
        // many.
        std::memcpy(&bp.efi_info.efi_loader_signature, signature, 4);
        bp.efi_info.efi_systab = static_cast<uint32_t>(st);
        bp.efi_info.efi_systab_hi = static_cast<uint32_t>(st >> 32);
    }

    // A 64-bit system table at st and its configuration table at tables.
    void place_efi64(uint64_t st, uint64_t tables, const std::vector<config_entry>& entries) {
        set_efi("EL64", st);
        boot::efi_system_table_64_t systab{};
        systab.NumberOfTableEntries = static_cast<uint32_t>(entries.size());
        systab.ConfigurationTable = tables;
        fake::phys_region(st, sizeof systab);
        fake::phys_store(st, systab);
        place_config64(tables, entries);
    }

    static void place_config64(uint64_t at, const std::vector<config_entry>& entries) {
        // With no entries nothing is placed at the address, though the system table still records
        // it beside a count of 0.
        if (entries.empty()) return;
        fake::phys_region(at, entries.size() * sizeof(boot::efi_config_table_64_t));
        for (size_t i = 0; i < entries.size(); ++i)
            fake::phys_store(at + i * sizeof(boot::efi_config_table_64_t),
                             boot::efi_config_table_64_t{entries[i].guid, entries[i].table});
    }

    void place_efi32(uint32_t st, uint32_t tables, const std::vector<config_entry>& entries) {
        set_efi("EL32", st);
        boot::efi_system_table_32_t systab{};
        systab.NumberOfTableEntries = static_cast<uint32_t>(entries.size());
        systab.ConfigurationTable = tables;
        fake::phys_region(st, sizeof systab);
        fake::phys_store(st, systab);
        // An empty list ends here, after the system table is stored, as in the 64-bit form.
        if (entries.empty()) return;
        fake::phys_region(tables, entries.size() * sizeof(boot::efi_config_table_32_t));
        for (size_t i = 0; i < entries.size(); ++i)
            fake::phys_store(tables + i * sizeof(boot::efi_config_table_32_t),
                             boot::efi_config_table_32_t{entries[i].guid, static_cast<uint32_t>(entries[i].table)});
    }

    boot::boot_params bp{};
    std::string cmdline;
};

// GUIDs of other tables a firmware publishes.
inline constexpr boot::efi_guid_t SMBIOS_TABLE_GUID =
    boot::efi_guid_t{0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr boot::efi_guid_t SMBIOS3_TABLE_GUID =
    boot::efi_guid_t{0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
inline constexpr boot::efi_guid_t HOB_LIST_GUID =
    boot::efi_guid_t{0x7739f24c, 0x93d7, 0x11d4, {0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr boot::efi_guid_t DXE_SERVICES_TABLE_GUID =
    boot::efi_guid_t{0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};

}  // namespace test
