// ACPI root pointer search and SRAT walk over arbitrary firmware memory.
//
// Input: one control byte, then the bytes of a physical memory region at
// TABLES (the RSDP at its start). The same bytes also fill the BIOS
// read-only area for the RSDP scan. Pointers that leave the declared
// memory raise fake::phys_fault, which ends that run; everything read
// inside it must stay inside the bytes the code asked for (ASan).

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "boot/boot_params.h"
#include "decompressor/tables/acpi.h"
#include "fake_arch.h"
#include "fake_phys.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t TABLES = 0x7ffe0000;
constexpr uint64_t BIOS_AREA = 0xe0000;
constexpr uint64_t BIOS_AREA_SIZE = 0x20000;

boot::boot_params params;

void check_bios_scan(const uint8_t* data, size_t size) {
    fake::reset_phys();
    fake::phys_region(0, 0x1000);
    // The area and the 20 bytes after it, which its last steps check.
    uint8_t* area = fake::phys_region(BIOS_AREA, BIOS_AREA_SIZE + 20);
    memcpy(area, data, size < BIOS_AREA_SIZE + 20 ? size : BIOS_AREA_SIZE + 20);
    params = {};
    boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&params);
    const uint64_t found = boot::find_acpi_rsdp();
    if (found == 0) return;
    check(found >= BIOS_AREA && found < BIOS_AREA + BIOS_AREA_SIZE, "RSDP outside the area");
    check((found & 15) == 0, "RSDP off a 16-byte step");
    const uint8_t* p = area + (found - BIOS_AREA);
    check(memcmp(p, "RSD PTR ", 8) == 0, "RSDP without its signature");
    check(byte_sum(p, 20) == 0, "RSDP with a bad checksum");
    if (p[15] > 1) check(byte_sum(p, 36) == 0, "bad extended checksum");
}

void check_srat_walk(uint8_t control, const uint8_t* data, size_t size) {
    fake::reset_phys();
    if (size == 0) return;
    uint8_t* tables = fake::phys_region(TABLES, size);
    memcpy(tables, data, size);
    params = {};
    params.acpi_rsdp_addr = TABLES;
    static const char* const lines[] = {nullptr, "acpi=rsdt", "acpi=off", "acpi_rsdp=0x7ffe0000"};
    const char* line = lines[control % 4];
    if (line != nullptr) {
        const auto at = reinterpret_cast<uintptr_t>(line);
        params.hdr.cmd_line_ptr = static_cast<uint32_t>(at);
        params.ext_cmd_line_ptr = static_cast<uint32_t>(at >> 32);
    }
    boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&params);
    int n = 0;
    try {
        n = boot::collect_immovable_memory();
    } catch (const fake::phys_fault&) {
        return;  // a table pointer that leaves the fixture's memory
    }
    check(n >= 0 && n < static_cast<int>(boot::MAX_IMMOVABLE_RANGES), "range count out of bounds");
    if (control % 4 == 2) check(n == 0, "acpi=off still scanned");
    for (int i = 0; i < n; ++i) check(boot::immovable_ranges[i].size != 0, "zero-length range stored");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    check_bios_scan(data + 1, size - 1);
    check_srat_walk(data[0], data + 1, size - 1);
    boot::boot_params_ptr = 0;
    fake::reset_phys();
    return 0;
}
