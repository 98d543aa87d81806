#include "decompressor/mm/paging_mode.h"

#include "arch/cpu.h"
#include "arch/paging_switch.h"
#include "arch/phys.h"
#include "boot/compiler.h"
#include "boot/e820.h"
#include "decompressor/lib/cmdline.h"
#include "decompressor/lib/string.h"

namespace boot {

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t BDA_BASE_MEMORY_KB = 0x413;  // u16, KiB of conventional memory
constexpr uint64_t BDA_EBDA_SEGMENT = 0x40e;    // u16
constexpr uint64_t BIOS_MIN = 0x20000;

}  // namespace

BOOT_INIT_DATA uint64_t paging_trampoline_area = 0;
// The area's previous contents; zero-initialised data of the running image,
// not needed once the image has been copied.
static uint8_t paging_trampoline_save[PAGING_AREA_SIZE];

bool five_level_paging_wanted(const boot_params& params) {
    // This runs before an uncleared block is rebuilt: its ext_cmd_line_ptr
    // may be anything, and the rebuild would clear it.
    uint64_t line = params.hdr.cmd_line_ptr;
    if (params.sentinel == 0) line |= uint64_t{params.ext_cmd_line_ptr} << 32;
    if (cmdline_scan_flag(line, "no5lvl") > 0) return false;
    if (arch::cpuid(0, 0).eax < 7) return false;
    return (arch::cpuid(7, 0).ecx & arch::CPUID_7_ECX_LA57) != 0;
}

uint64_t paging_area_limit(const boot_params& params) {
    const char* signature = reinterpret_cast<const char*>(&params.efi_info.efi_loader_signature);
    if (strncmp(signature, "EL32", 4) == 0 || strncmp(signature, "EL64", 4) == 0) return PAGING_AREA_DEFAULT_LIMIT;

    uint64_t bios = uint64_t{arch::phys_read<uint16_t>(BDA_BASE_MEMORY_KB)} * 1024;
    if (bios < BIOS_MIN || bios > PAGING_AREA_DEFAULT_LIMIT) bios = PAGING_AREA_DEFAULT_LIMIT;
    const uint64_t ebda = uint64_t{arch::phys_read<uint16_t>(BDA_EBDA_SEGMENT)} * 16;
    const uint64_t limit = ebda > BIOS_MIN && ebda < bios ? ebda : bios;
    return limit & ~(PAGE - 1);
}

uint64_t paging_area_place(const boot_params& params, uint64_t limit) {
    unsigned count = params.e820_entries;
    if (count > E820_TABLE_CAPACITY) count = E820_TABLE_CAPACITY;
    for (unsigned i = count; i-- > 0;) {
        const uint64_t addr = params.e820_table[i].addr;
        const uint64_t size = params.e820_table[i].size;
        if (addr >= limit || params.e820_table[i].type != E820_TYPE_RAM) continue;
        // min(addr + size, limit) without the sum overflowing.
        const uint64_t end = (size < limit - addr ? addr + size : limit) & ~(PAGE - 1);
        // An entry too small for the area, even one ending below 8 KiB.
        if (end >= addr && end - addr >= PAGING_AREA_SIZE) return end - PAGING_AREA_SIZE;
    }
    return limit - PAGING_AREA_SIZE;
}

void switch_paging_mode(boot_params* params, uint64_t destination) {
    boot_params_ptr = reinterpret_cast<uintptr_t>(params);

    const bool five_level = five_level_paging_wanted(*params);
    if (five_level) {
        paging_five_level = 1;
        paging_top_shift = 48;
        paging_p4d_entries = 512;
    }
    if (five_level == ((arch::read_cr4() & x86::CR4_LA57) != 0)) return;

    const uint64_t area = paging_area_place(*params, paging_area_limit(*params));
    paging_trampoline_area = area;
    auto* low = static_cast<uint8_t*>(arch::phys_ptr(area, PAGING_AREA_SIZE));
    memcpy(paging_trampoline_save, low, PAGING_AREA_SIZE);
    memset(low, 0, PAGING_AREA_SIZE);

    uint8_t* copy = low + PAGE;
    memcpy(copy, paging_trampoline_template, PAGING_TRAMPOLINE_SIZE);
    uint32_t target;
    memcpy(&target, copy + paging_trampoline_jump_offset, sizeof target);
    target += static_cast<uint32_t>(area + PAGE);
    memcpy(copy + paging_trampoline_jump_offset, &target, sizeof target);

    if (five_level) {
        // One top entry: the 4-level table in force. CR3's low bits (PCID,
        // or PWT/PCD) are no entry flags.
        const uint64_t entry = (arch::read_cr3() & x86::PTE_ADDRESS_MASK) | arch::TOP_ENTRY_FLAGS;
        memcpy(low, &entry, sizeof entry);
    } else {
        // The table behind the first top entry: the first 256 TiB of the map.
        const uint64_t top = arch::read_cr3() & x86::PTE_ADDRESS_MASK;
        const uint64_t first = arch::phys_read<uint64_t>(top) & x86::PTE_ADDRESS_MASK;
        memcpy(low, arch::phys_ptr(first, PAGE), PAGE);
    }

    arch::run_paging_trampoline(area + PAGE, area);

    memcpy(arch::phys_ptr(destination, PAGE), low, PAGE);
    arch::write_cr3(destination);
    memcpy(low, paging_trampoline_save, PAGING_AREA_SIZE);
}

}  // namespace boot
