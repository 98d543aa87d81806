/*
 * Changes the paging depth in two phases. efi_setup_5level_paging runs while pages can still be
 * allocated: it puts a relocated copy of the trampoline below 4 GiB and leaves its address in
 * paging_trampoline_page. switch_paging_levels later picks or builds a top-level table and runs
 * that copy. A zero address makes the second phase do nothing.
 */
#include "efistub/paging_levels.h"

#include "arch/cpu.h"
#include "arch/paging_switch.h"
#include "decompressor/lib/string.h"
#include "efistub/cmdline.h"
#include "efistub/firmware.h"
#include "efistub/placement.h"
#include "efistub/services.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t BELOW_4G = 0xffffffff;
constexpr uint8_t NOP = 0x90;

}  // namespace

constinit uint64_t paging_trampoline_page = 0;

constinit const uint64_t trampoline_gdt[3] = {
    0,
    x86::gdt_entry(0, x86::DESC_LIMIT_MAX, x86::DESC_ACCESS_CODE | x86::DESC_ACCESSED, x86::DESC_FLAGS_FLAT_32),
    x86::gdt_entry(0, x86::DESC_LIMIT_MAX, x86::DESC_ACCESS_CODE | x86::DESC_ACCESSED, x86::DESC_FLAGS_FLAT_64),
};
static_assert(boot::SEL_CODE32 == 1 * 8 && boot::SEL_CODE64 == 2 * 8,
              "the entries above stand at the image's selectors");

efi_status efi_setup_5level_paging() {
    if (!firmware_native()) return EFI_SUCCESS;
    if (arch::cpuid(0, 0).eax <= 6 || (arch::cpuid(7, 0).ecx & arch::CPUID_7_ECX_LA57) == 0) return EFI_SUCCESS;

    uint64_t area = 0;
    const efi_status status = allocate_pages_below(2 * PAGE, &area, BELOW_4G);
    if (status != EFI_SUCCESS) return status;

    auto* copy = at<uint8_t>(area);
    boot::memcpy(copy, paging_trampoline_template, PAGING_TRAMPOLINE_SIZE);
    paging_trampoline_page = area;
    boot::memset(copy + PAGING_TRAMPOLINE_SIZE, NOP, PAGE - PAGING_TRAMPOLINE_SIZE);

    // The jump operand in the template is relative to the template's start, so adding the copy's
    // address makes it absolute: 0x40 in a copy at 0x7f000000 becomes 0x7f000040.
    uint32_t target;
    boot::memcpy(&target, copy + paging_trampoline_jump_offset, sizeof target);
    target += lo(area);
    boot::memcpy(copy + paging_trampoline_jump_offset, &target, sizeof target);

    // Its own warnings tell of a failure; the switch is still tried.
    (void)make_range_executable(area, PAGE);
    return EFI_SUCCESS;
}

void switch_paging_levels() {
    const bool five_level = stub_opt_no5lvl == 0;
    // On a CPU without LA57 the first test alone could ask for a switch; the page address, still
    // zero there, prevents it.
    if (five_level == ((arch::read_cr4() & x86::CR4_LA57) != 0) || paging_trampoline_page == 0) return;

    uint64_t table = paging_trampoline_page + PAGE;
    if (five_level) {
        // One top entry: the firmware's 4-level table.
        boot::memset(at<void>(table), 0, PAGE);
        *at<uint64_t>(table) = arch::read_cr3() | arch::TOP_ENTRY_FLAGS;
    } else {
        // The firmware's first 4-level table, copied when CR3 cannot take it.
        const uint64_t first = *at<const uint64_t>(arch::read_cr3() & x86::PTE_ADDRESS_MASK) & x86::PTE_ADDRESS_MASK;
        // The new CR3 is loaded outside 64-bit mode, where only 32 bits can be written. A table at
        // 0x123456000 is therefore copied to the second page, while one at 0x7e000000 is used in
        // place.
        if (first > BELOW_4G)
            boot::memcpy(at<void>(table), at<const void>(first), PAGE);
        else
            table = first;
    }

    // Paging is off for a moment: no interrupt may arrive then.
    arch::cli();
    arch::load_gdt(arch::desc_ptr{sizeof trampoline_gdt - 1, addr(trampoline_gdt)});
    arch::run_paging_trampoline(paging_trampoline_page, table);
}

}  // namespace efi
