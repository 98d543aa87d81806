#include "decompressor/early_exceptions.h"

#include "arch/cpu.h"
#include "boot/compiler.h"
#include "decompressor/guest/sev_operations.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/string.h"
#include "decompressor/mm/ident_map.h"

namespace boot {

// Initialised data: stage 1 is written before the image copies itself, and
// the copy carries the gate along; the relocated entry clears only image_bss.
BOOT_INIT_DATA gate_struct boot_idt[BOOT_IDT_ENTRIES] = {};
BOOT_INIT_DATA arch::desc_ptr boot_idt_descriptor = {sizeof boot_idt - 1, 0};

// Counted by boot_nmi_count, reported by the extraction driver.
uint32_t spurious_nmi_count;

namespace {

void set_gate(unsigned vector, uint64_t handler) {
    gate_struct gate;
    memset(&gate, 0, sizeof gate);
    gate.offset_low = static_cast<uint16_t>(handler);
    gate.segment = GATE_SEGMENT;
    gate.bits = GATE_TRAP_BITS;
    gate.offset_middle = static_cast<uint16_t>(handler >> 16);
    gate.offset_high = static_cast<uint32_t>(handler >> 32);
    memcpy(&boot_idt[vector], &gate, sizeof gate);
}

uint64_t address_of(void (*stub)()) { return reinterpret_cast<uint64_t>(stub); }

void load_boot_idt() {
    boot_idt_descriptor.address = reinterpret_cast<uint64_t>(boot_idt);
    arch::lidt(boot_idt_descriptor);
}

}  // namespace

void idt_stage1_load() {
    boot_idt_descriptor.address = reinterpret_cast<uint64_t>(boot_idt);
    set_gate(VECTOR_VC, address_of(vc_early_entry_stub));
    arch::lidt(boot_idt_descriptor);
}

void idt_stage2_load() {
    boot_idt_descriptor.address = reinterpret_cast<uint64_t>(boot_idt);
    set_gate(VECTOR_PF, address_of(page_fault_entry_stub));
    set_gate(VECTOR_NMI, address_of(nmi_entry_stub));
    // Outside an SEV-ES guest no #VC can occur: a gate to address 0.
    set_gate(VECTOR_VC, (sev_status & x86::SEV_STATUS_ES) ? address_of(vc_entry_stub) : 0);
    load_boot_idt();
}

void report_fault_and_stop(const char* message, uint64_t error_code, uint64_t address, uint64_t ip) {
    console_write(message);
    console_write("\nError Code: ");
    console_write_hex64(error_code);
    console_write("\nCR2: 0x");
    console_write_hex64(address);
    console_write("\nRIP relative to _head: 0x");
    console_write_hex64(ip - running_image().start);
    console_write("\n");
    fatal_error("Stopping.\n");
}

}  // namespace boot

extern "C" void boot_page_fault_handler(boot::pt_regs* regs, uint64_t error_code) {
    using namespace boot;
    const uint64_t address = arch::read_cr2();
    const bool ghcb = addr_in_ghcb_page(address);
    if (error_code & PF_NOT_MAPPABLE) report_fault_and_stop("Unexpected page-fault:", error_code, address, regs->ip);
    if (ghcb) report_fault_and_stop("Page-fault on GHCB page:", error_code, address, regs->ip);
    // Mapping helps only once the tables built here are the ones in use:
    // before that (a loader's tables, or top_table not set up yet) the entry
    // would go into tables the CPU does not read, or into whatever page
    // top_table names, and the fault would repeat for ever.
    if ((arch::read_cr3() & physical_address_mask & ~uint64_t{0xfff}) != top_table || top_table == 0)
        report_fault_and_stop("Unexpected page-fault:", error_code, address, regs->ip);
    const uint64_t start = address & ~(SZ_2M - 1);
    if (kernel_ident_mapping_init(&boot_mapping_info, top_table, start, start + SZ_2M) != 0) ident_map_failed();
}

extern "C" void boot_nmi_count(boot::pt_regs*, uint64_t) { ++boot::spurious_nmi_count; }
