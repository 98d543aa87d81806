// The randomiser's memory options ("memmap", "mem", "hugepages",
// "hugepagesz") on an arbitrary command line, followed by the slot search
// over a fixed e820 table.
//
// Checked after each run: the line itself is untouched, the heap copy is
// released, only the four "memmap" slots of avoid_areas are filled, and
// every slot area and the chosen address lie in RAM, inside the limit and
// clear of every avoided area.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/boot_params.h"
#include "boot/kernel_layout.h"
#include "decompressor/lib/cpu_features.h"
#include "decompressor/lib/port_io.h"
#include "decompressor/mm/heap.h"
#include "decompressor/mm/kaslr.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "fake_phys.h"
#include "fuzz_support.h"
#include "kaslr_fixture.h"
#include "kaslr_state.h"

namespace {

using namespace kaslr_fixture;

constexpr uint64_t LIMIT_4LEVEL = 1ull << 46;
constexpr uint64_t VIRT_BASE = boot::KERNEL_LINK_PHYS;
constexpr uint64_t VIRT_WINDOW = boot::KERNEL_VIRT_WINDOW;

struct ram_entry {
    uint64_t addr, size;
};
// Low memory, RAM below the 32-bit hole, and 60 GiB above 4 GiB so that
// 1 GiB huge pages have room to be kept.
constexpr ram_entry RAM[] = {{0, 0x9f000}, {MiB, 3 * GiB - MiB}, {4 * GiB, 60 * GiB}};

boot::boot_params params;

void set_up(const char* line) {
    kaslr_fixture::reset_machine();
    params = {};
    params.hdr.init_size = IMAGE;
    for (const ram_entry& r : RAM) params.e820_table[params.e820_entries++] = {r.addr, r.size, boot::E820_TYPE_RAM};
    const auto at = reinterpret_cast<uintptr_t>(line);
    params.hdr.cmd_line_ptr = static_cast<uint32_t>(at);
    params.ext_cmd_line_ptr = static_cast<uint32_t>(at >> 32);
    boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&params);
    fake::reset_kaslr_state();
}

bool clear_of_avoided(uint64_t start, uint64_t end) {
    for (const boot::mem_region& a : boot::avoid_areas)
        if (a.size != 0 && a.start < end && start < end_of(a.start, a.size)) return false;
    return true;
}

bool in_ram(uint64_t start, uint64_t end) {
    for (const ram_entry& r : RAM)
        if (start >= r.addr && end <= r.addr + r.size) return true;
    return false;
}

void check_options(const char* line, size_t len) {
    check(boot::heap_count == 0, "command-line copy not released");
    check(boot::memmap_count >= 0 && boot::memmap_count <= static_cast<int32_t>(boot::MAX_MEMMAP_REGIONS),
          "memmap count out of range");
    for (unsigned i = boot::MEM_AVOID_MEMMAP_BEGIN; i < boot::MEM_AVOID_COUNT; ++i) {
        const boot::mem_region& a = boot::avoid_areas[i];
        if (i < boot::MEM_AVOID_MEMMAP_BEGIN + static_cast<unsigned>(boot::memmap_count))
            check(a.start != 0, "memmap range stored without a start");
        else
            check(a.start == 0 && a.size == 0, "avoid slot past the memmap count filled");
    }
    const boot::mem_region cmdline = boot::avoid_areas[boot::MEM_AVOID_CMDLINE];
    check(cmdline.start == reinterpret_cast<uintptr_t>(line) && cmdline.size == (len < 2047 ? len : 2047) + 1,
          "command-line area not the line");
    check(boot::avoid_areas[boot::MEM_AVOID_ZO_RANGE].start == INPUT &&
              boot::avoid_areas[boot::MEM_AVOID_ZO_RANGE].size == OUTPUT + IMAGE - INPUT,
          "image area changed");
    check(boot::avoid_areas[boot::MEM_AVOID_BOOTPARAMS].start == reinterpret_cast<uintptr_t>(&params),
          "boot_params area changed");
    check(boot::mem_limit != 0 && boot::mem_limit <= LIMIT_4LEVEL, "memory limit out of range");
}

void check_choice(uint64_t out, uint64_t virt) {
    check(boot::slot_area_count <= boot::MAX_SLOT_AREA, "slot table overflow");
    if (boot::memmap_too_many) check(boot::slot_area_count == 0 && out == OUTPUT, "too many memmap ranges ignored");
    const uint64_t minimum = 32 * MiB > OUTPUT ? OUTPUT : 32 * MiB;
    uint64_t total = 0;
    bool chosen_in_slot = out == OUTPUT;
    for (uint32_t i = 0; i < boot::slot_area_count; ++i) {
        const boot::slot_area& s = boot::slot_areas[i];
        check(s.num != 0 && s.num <= (LIMIT_4LEVEL / (2 * MiB)), "slot area count out of range");
        check((s.addr & (2 * MiB - 1)) == 0, "slot area off 2 MiB");
        const uint64_t end = s.addr + (s.num - 1) * 2 * MiB + IMAGE;
        check(s.addr >= minimum && end <= boot::mem_limit, "slot area outside the limits");
        check(in_ram(s.addr, end), "slot area outside RAM");
        check(clear_of_avoided(s.addr, end), "slot area overlaps an avoided area");
        total += s.num;
        if (out >= s.addr && out < s.addr + s.num * 2 * MiB && ((out - s.addr) & (2 * MiB - 1)) == 0)
            chosen_in_slot = true;
    }
    check(total == boot::slot_total, "slot total differs from the areas");
    check(chosen_in_slot, "chosen address is not a slot");
    check(virt >= VIRT_BASE && virt + IMAGE <= VIRT_BASE + VIRT_WINDOW && (virt & (2 * MiB - 1)) == 0,
          "virtual base outside the window");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A NUL-terminated line of its own, as a loader would place it.
    std::vector<char> line(data, data + size);
    line.push_back(0);
    const size_t len = strlen(line.data());
    set_up(line.data());

    uint64_t out = OUTPUT, virt = VIRT_BASE;
    bool chose = true;
    try {
        boot::kaslr_choose_location(INPUT, 0, &out, IMAGE, &virt);
    } catch (const fake::phys_fault&) {
        chose = false;  // "acpi_rsdp=" pointing outside the fixture's memory
    }
    check(memcmp(line.data(), data, size) == 0, "command line modified");

    // Without "nokaslr" the options were read before the ACPI walk.
    if (params.hdr.loadflags & 0x02) {
        check_options(line.data(), len);
        if (chose) check_choice(out, virt);
    } else {
        check(out == OUTPUT && virt == VIRT_BASE, "nokaslr still moved the image");
    }
    boot::boot_params_ptr = 0;
    fake::reset_phys();
    return 0;
}
