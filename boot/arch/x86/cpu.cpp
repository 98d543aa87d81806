// The CPU operations of arch/cpu.h as x86-64 instructions.
#include "arch/cpu.h"

namespace arch {

// The subleaf is always loaded, because leaves such as 7 select their answer by ECX and would
// otherwise see a leftover value.
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

void copy_string_bytes(void* dst, const void* src, uint64_t n) {
    // RDI, RSI and RCX are in-out operands since the instruction advances them. A count of 0
    // copies nothing.
    asm volatile("cld; rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory", "cc");
}

uint64_t read_msr(uint32_t msr) {
    uint32_t low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    // The CPU returns the halves in EDX:EAX: high 1 and low 2 give 0x100000002. The cast comes
    // first because shifting a 32-bit value by 32 is undefined.
    return (static_cast<uint64_t>(high) << 32) | low;
}

// Some MSRs change how memory is accessed, so the compiler must not move loads or stores across
// the write.
void write_msr(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr"
                 :
                 : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
                 : "memory");
}

// Control-register writes change what memory means, so they are ordered
// against every memory access around them ("memory" clobber).
uint64_t read_cr0() {
    uint64_t v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

void write_cr0(uint64_t value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }

// Holds the address of the latest page fault, so a handler must read it before another fault can
// replace it.
uint64_t read_cr2() {
    uint64_t v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}

uint64_t read_cr3() {
    uint64_t v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

// Loading CR3 also drops the non-global TLB entries, even if the value is unchanged.
void write_cr3(uint64_t value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

uint64_t read_cr4() {
    uint64_t v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

void write_cr4(uint64_t value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

uint64_t xgetbv(uint32_t index) {
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return uint64_t{hi} << 32 | lo;
}

uint64_t read_flags() {
    uint64_t v;
    asm volatile("pushfq; popq %0" : "=r"(v));
    return v;
}

void write_flags(uint64_t value) { asm volatile("pushq %0; popfq" : : "r"(value) : "memory", "cc"); }

void cli() { asm volatile("cli" : : : "memory"); }

// Interrupts are recognised only after the instruction following STI.
void sti() { asm volatile("sti" : : : "memory"); }

bool rdrand64(uint64_t* value) {
    uint64_t v;
    bool ok;
    // RDRAND reports success in the carry flag, which is read straight into ok. On failure *value
    // is left untouched, so the caller must look at the result.
    asm volatile("rdrand %0" : "=r"(v), "=@ccc"(ok));
    if (ok) *value = v;
    return ok;
}

// RDTSC does not serialise: the CPU may execute it before earlier instructions have finished.
uint64_t rdtsc() {
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return (static_cast<uint64_t>(high) << 32) | low;
}

void lidt(const desc_ptr& descriptor) { asm volatile("lidt %0" : : "m"(descriptor) : "memory"); }

desc_ptr sidt() {
    desc_ptr d;
    asm volatile("sidt %0" : "=m"(d));
    return d;
}

void pause() { asm volatile("pause"); }

void hlt() { asm volatile("hlt" : : : "memory"); }

void stop_on_stack(uint64_t sp) {
    // HLT ends when an NMI or an enabled interrupt arrives, hence the jump back. All of it is one
    // asm statement, so no compiled code runs on the new stack.
    asm volatile("mov %0, %%rsp\n1: hlt\n jmp 1b" : : "r"(sp) : "memory");
    __builtin_unreachable();
}

// VMGEXIT is REP VMMCALL. The hypervisor may read and write guest memory
// that is shared (the GHCB), hence the "memory" clobber.
void vmgexit() { asm volatile("rep; vmmcall" : : : "memory"); }

void vmgexit_svsm(svsm_regs* regs) {
    // R8 and R9 have no constraint letter of their own, so register variables bind them. No call
    // may come between these lines and the asm, as it could overwrite both.
    register uint64_t r8 asm("r8") = regs->r8;
    register uint64_t r9 asm("r9") = regs->r9;
    asm volatile("rep; vmmcall" : "+a"(regs->rax), "+c"(regs->rcx), "+d"(regs->rdx), "+r"(r8), "+r"(r9) : : "memory");
    regs->r8 = r8;
    regs->r9 = r9;
}

uint32_t rmpadjust(uint64_t vaddr, uint64_t page_size, uint64_t attrs) {
    // RAX carries the address in and the result out in its low half, which the cast keeps.
    uint64_t rax = vaddr;
    // RMPADJUST is F3 0F 01 FE; older assemblers lack the mnemonic.
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe" : "+a"(rax) : "c"(page_size), "d"(attrs) : "memory", "cc");
    return static_cast<uint32_t>(rax);
}

pvalidate_result pvalidate(uint64_t vaddr, uint64_t page_size, bool validate) {
    // As in rmpadjust, RAX is address and result in one; the carry flag is captured by the same
    // statement, before other code can change it.
    uint64_t rax = vaddr;
    bool carry;
    // PVALIDATE is F2 0F 01 FF; older assemblers lack the mnemonic.
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "+a"(rax), "=@ccc"(carry)
                 : "c"(page_size), "d"(uint64_t{validate})
                 : "memory");
    return {static_cast<uint32_t>(rax), carry};
}

}  // namespace arch
