#pragma once
#include <stddef.h>
#include <stdint.h>

#include "x86/registers.h"

// Privileged and model-specific CPU operations. The image links the real
// instructions (boot/arch/x86); host tests link a fake with the same names
// (tests/fakes/fake_arch.h). Every function is out of line so that either
// can be chosen at link time.

namespace arch {

struct cpuid_result {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// Operand of LIDT/SIDT (and LGDT/SGDT): limit and linear base address.
struct [[gnu::packed]] desc_ptr {
    uint16_t size;
    uint64_t address;
};
static_assert(sizeof(desc_ptr) == 10);
static_assert(offsetof(desc_ptr, size) == 0);
static_assert(offsetof(desc_ptr, address) == 2);

[[nodiscard]] cpuid_result cpuid(uint32_t leaf, uint32_t subleaf);

[[nodiscard]] uint64_t read_msr(uint32_t msr);
void write_msr(uint32_t msr, uint64_t value);

[[nodiscard]] uint64_t read_cr0();
void write_cr0(uint64_t value);
[[nodiscard]] uint64_t read_cr2();
[[nodiscard]] uint64_t read_cr3();
void write_cr3(uint64_t value);
[[nodiscard]] uint64_t read_cr4();
void write_cr4(uint64_t value);
// Extended control register `index` (XGETBV; needs CR4.OSXSAVE).
[[nodiscard]] uint64_t xgetbv(uint32_t index);

// FNINIT, then FNSTSW and FNSTCW into *status and *control, which the
// caller presets: without an x87 they keep their values. An assembly routine
// of its own (boot/arch/x86/x87), outside the floating-point check of the
// boot objects; host tests link the fake or, to test it, the routine itself.
extern "C" void x87_init_and_store(uint16_t* status, uint16_t* control);

[[nodiscard]] uint64_t read_flags();
void write_flags(uint64_t value);
void cli();
void sti();

// One RDRAND attempt: true and *value set when the CPU delivered a number.
[[nodiscard]] bool rdrand64(uint64_t* value);
[[nodiscard]] uint64_t rdtsc();

void lidt(const desc_ptr& descriptor);
[[nodiscard]] desc_ptr sidt();

// Spin-loop hint.
void pause();

// REP MOVSB with the direction flag clear: copies n bytes upwards, with the
// result of a byte-by-byte copy, so dst may overlap src from below.
void copy_string_bytes(void* dst, const void* src, uint64_t n);

// Waits for the next interrupt. A stop is written as `for (;;) arch::hlt();`;
// on the host the fake throws instead of returning, which ends that loop
// inside the test.
void hlt();

// Moves the stack pointer to sp and halts for good.
[[noreturn]] void stop_on_stack(uint64_t sp);

// VMGEXIT: hands control to the hypervisor of an SEV-ES guest, which reads
// the GHCB MSR (and the GHCB it may name) and answers there.
void vmgexit();

// Registers of one SVSM call: loaded before VMGEXIT, stored after it.
struct svsm_regs {
    uint64_t rax, rcx, rdx, r8, r9;
};
// VMGEXIT with RAX, RCX, RDX, R8 and R9 taken from regs and written back.
void vmgexit_svsm(svsm_regs* regs);

// RMPADJUST (vaddr, page size, attributes): the EAX result, 0 = success.
[[nodiscard]] uint32_t rmpadjust(uint64_t vaddr, uint64_t page_size, uint64_t attrs);

// PVALIDATE (vaddr, page size 0 = 4 KiB / 1 = 2 MiB, validate): EAX, and
// the carry flag (set when the page's validation did not change).
struct pvalidate_result {
    uint32_t eax;
    bool carry;
};
[[nodiscard]] pvalidate_result pvalidate(uint64_t vaddr, uint64_t page_size, bool validate);

// Registers of one TDCALL, in this order; the leaf goes in RAX and TDCALL's
// status comes back there.
struct tdx_module_args {
    uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_module_args) == 13 * 8);

// TDCALL with RCX, RDX and R8 to R11 loaded from args; nothing written back.
[[nodiscard]] uint64_t tdcall_basic(uint64_t leaf, const tdx_module_args& args);
// As tdcall_basic, and RCX, RDX, R8 to R11 written back.
[[nodiscard]] uint64_t tdcall_with_outputs(uint64_t leaf, tdx_module_args& args);
// TDCALL with all thirteen registers loaded from args and written back.
[[nodiscard]] uint64_t tdcall_full_registers(uint64_t leaf, tdx_module_args& args);

}  // namespace arch
