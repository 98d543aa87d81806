// The randomiser's slot search over an arbitrary e820 table or UEFI memory
// map, with a fixed command line.
//
// Input: a control byte (bit 0: UEFI map, else e820; bit 1: 32-bit loader
// signature; bit 2: "efi=nosoftreserve"), the e820 entry count (may exceed
// the table) or, for the UEFI map, a 32-bit descriptor stride, then the
// entries. The UEFI map is declared as exactly the bytes it claims, so any
// read past it fails the run.
//
// Checked: every slot area lies wholly inside one entry the scan may use,
// inside the limits, clear of the avoided areas, and the chosen address is
// one of the slots.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/boot_params.h"
#include "boot/screen_info.h"
#include "decompressor/lib/cpu_features.h"
#include "decompressor/lib/port_io.h"
#include "decompressor/mm/heap.h"
#include "decompressor/mm/kaslr.h"
#include "efi/types.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "fake_phys.h"
#include "fuzz_support.h"
#include "kaslr_fixture.h"
#include "kaslr_state.h"

namespace {

using namespace kaslr_fixture;

constexpr uint64_t MAP_AT = 0x80000;
constexpr uint64_t MORE_RELIABLE = 0x10000;
constexpr uint64_t SOFT_RESERVED = 0x40000;

const char LINE[] = "memmap=64M$0x100000000 memmap=1M#0x40000000 hugepagesz=1G hugepages=2";

boot::boot_params params;

struct usable {
    uint64_t start, end;
};

// The entries the scan may take slots from.
std::vector<usable> e820_map(const uint8_t* data, size_t size) {
    std::vector<usable> ram;
    if (size == 0) return ram;
    params.e820_entries = data[0];
    ++data;
    --size;
    const size_t n = size / sizeof(boot::boot_e820_entry);
    for (size_t i = 0; i < n && i < boot::E820_TABLE_CAPACITY; ++i) {
        memcpy(&params.e820_table[i], data + i * sizeof(boot::boot_e820_entry), sizeof(boot::boot_e820_entry));
        const boot::boot_e820_entry& e = params.e820_table[i];
        if (i < params.e820_entries && e.type == boot::E820_TYPE_RAM) ram.push_back({e.addr, end_of(e.addr, e.size)});
    }
    return ram;
}

std::vector<usable> uefi_map(uint8_t control, const uint8_t* data, size_t size) {
    std::vector<usable> ram;
    if (size < 4) return ram;
    uint32_t stride;
    memcpy(&stride, data, 4);
    stride %= 129;  // keeps strides below, at and above one descriptor likely
    data += 4;
    size -= 4;
    const uint32_t signature = (control & 2) != 0 ? boot::EFI32_LOADER_SIGNATURE : boot::EFI64_LOADER_SIGNATURE;
    params.efi_info.efi_loader_signature = signature;
    params.efi_info.efi_memmap = static_cast<uint32_t>(MAP_AT);
    params.efi_info.efi_memdesc_size = stride;
    params.efi_info.efi_memmap_size = static_cast<uint32_t>(size);
    if (size == 0) return ram;
    memcpy(fake::phys_region(MAP_AT, size), data, size);
    if (stride < sizeof(efi::efi_memory_desc_t)) return ram;

    std::vector<efi::efi_memory_desc_t> descs;
    for (size_t at = 0; at + sizeof(efi::efi_memory_desc_t) <= size && size - at >= stride; at += stride) {
        efi::efi_memory_desc_t d;
        memcpy(&d, data + at, sizeof d);
        descs.push_back(d);
    }
    bool mirror = false;
    for (const auto& d : descs) mirror = mirror || (d.Attribute & MORE_RELIABLE) != 0;
    for (const auto& d : descs) {
        if (d.Type != efi::EfiConventionalMemory && d.Type != efi::EfiUnacceptedMemoryType) continue;
        if (boot::stub_opt_nosoftreserve == 0 && (d.Attribute & SOFT_RESERVED) != 0) continue;
        if (mirror && (d.Attribute & MORE_RELIABLE) == 0) continue;
        const uint64_t bytes = d.NumberOfPages > (UINT64_MAX >> 12) ? UINT64_MAX : d.NumberOfPages << 12;
        ram.push_back({d.PhysicalStart, end_of(d.PhysicalStart, bytes)});
    }
    return ram;
}

bool clear_of_avoided(uint64_t start, uint64_t end) {
    for (const boot::mem_region& a : boot::avoid_areas)
        if (a.size != 0 && a.start < end && start < end_of(a.start, a.size)) return false;
    return true;
}

bool inside(const std::vector<usable>& ram, uint64_t start, uint64_t end) {
    for (const usable& r : ram)
        if (start >= r.start && end <= r.end) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    kaslr_fixture::reset_machine();
    params = {};
    params.hdr.init_size = IMAGE;
    const auto line = reinterpret_cast<uintptr_t>(LINE);
    params.hdr.cmd_line_ptr = static_cast<uint32_t>(line);
    params.ext_cmd_line_ptr = static_cast<uint32_t>(line >> 32);
    boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&params);
    fake::reset_kaslr_state();
    boot::stub_opt_nosoftreserve = (control & 4) != 0 ? 1 : 0;

    const std::vector<usable> ram =
        (control & 1) != 0 ? uefi_map(control, data + 1, size - 1) : e820_map(data + 1, size - 1);

    uint64_t out = OUTPUT, virt = 0;
    boot::kaslr_choose_location(INPUT, 0, &out, IMAGE, &virt);

    check(boot::heap_count == 0, "heap not balanced");
    check(boot::slot_area_count <= boot::MAX_SLOT_AREA, "slot table overflow");
    uint64_t total = 0;
    bool chosen_in_slot = out == OUTPUT;
    for (uint32_t i = 0; i < boot::slot_area_count; ++i) {
        const boot::slot_area& s = boot::slot_areas[i];
        check(s.num != 0 && s.num <= boot::mem_limit / (2 * MiB), "slot count out of range");
        check((s.addr & (2 * MiB - 1)) == 0, "slot area off 2 MiB");
        const uint64_t end = s.addr + (s.num - 1) * 2 * MiB + IMAGE;
        check(s.addr >= OUTPUT && end <= boot::mem_limit, "slot area outside the limits");
        check(inside(ram, s.addr, end), "slot area outside usable memory");
        check(clear_of_avoided(s.addr, end), "slot area overlaps an avoided area");
        total += s.num;
        if (out >= s.addr && out < s.addr + s.num * 2 * MiB && ((out - s.addr) & (2 * MiB - 1)) == 0)
            chosen_in_slot = true;
    }
    check(total == boot::slot_total, "slot total differs from the areas");
    check(chosen_in_slot, "chosen address is not a slot");

    boot::boot_params_ptr = 0;
    fake::reset_phys();
    return 0;
}
