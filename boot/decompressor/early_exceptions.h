#pragma once
#include <stddef.h>
#include <stdint.h>

#include "arch/cpu.h"
#include "boot/gdt.h"
#include "boot/ghcb.h"

// The decompressor's own exception table on the boot-protocol road: #VC
// from the 64-bit head on (stage 1), then page faults, NMIs and the full
// #VC handling from the relocated entry on (stage 2), dropped before the
// hand-over.

namespace boot {

// Hardware IDT gate (64-bit mode).
struct [[gnu::packed]] gate_struct {
    uint16_t offset_low;
    uint16_t segment;
    uint16_t bits;  // ist 0-2, zero 3-7, type 8-12, dpl 13-14, p 15
    uint16_t offset_middle;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(sizeof(gate_struct) == 16);
static_assert(offsetof(gate_struct, segment) == 2);
static_assert(offsetof(gate_struct, bits) == 4);
static_assert(offsetof(gate_struct, offset_middle) == 6);
static_assert(offsetof(gate_struct, offset_high) == 8);

inline constexpr uint16_t GATE_SEGMENT = SEL_CODE64;
inline constexpr uint16_t GATE_TRAP_BITS = 0x8f00;  // present, dpl 0, 64-bit trap gate
inline constexpr unsigned BOOT_IDT_ENTRIES = 32;
inline constexpr unsigned VECTOR_NMI = 2;
inline constexpr unsigned VECTOR_PF = 14;

// The frame each entry stub builds on the interrupted stack.
struct pt_regs {
    uint64_t r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di;
    uint64_t orig_ax;  // the error code (0 for an NMI)
    uint64_t ip, cs, flags, sp, ss;
};
static_assert(sizeof(pt_regs) == 21 * 8);
static_assert(offsetof(pt_regs, orig_ax) == 15 * 8);
static_assert(offsetof(pt_regs, ip) == 16 * 8);

// Page-fault error-code bits that no on-demand mapping can cure:
// protection violation, user mode, reserved bit set.
inline constexpr uint64_t PF_NOT_MAPPABLE = 0xd;

extern gate_struct boot_idt[BOOT_IDT_ENTRIES];
extern arch::desc_ptr boot_idt_descriptor;
extern uint32_t spurious_nmi_count;

void idt_stage1_load();
void idt_stage2_load();
void drop_boot_idt_and_ghcb();

// Prints the fault report and stops.
[[noreturn]] void report_fault_and_stop(const char* message, uint64_t error_code, uint64_t address, uint64_t ip);

}  // namespace boot

// Entered by the processor (boot/arch/x86/idt_entries.S). Hidden, so that
// their addresses are taken PC-relative, not through the GOT.
#pragma GCC visibility push(hidden)
extern "C" {
void page_fault_entry_stub();
void nmi_entry_stub();
void vc_early_entry_stub();
void vc_entry_stub();

// Called by the stubs with the frame and its error code.
void boot_page_fault_handler(boot::pt_regs* regs, uint64_t error_code);
void boot_nmi_count(boot::pt_regs* regs, uint64_t error_code);
void vc_early_handler(boot::pt_regs* regs, uint64_t error_code);
void vc_exception_handler(boot::pt_regs* regs, uint64_t error_code);
}
#pragma GCC visibility pop
