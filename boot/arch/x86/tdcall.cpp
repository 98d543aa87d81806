// TDCALL, the guest's call into the TDX module (66 0F 01 CC; older
// assemblers lack the mnemonic). The module and, through it, the host may
// read and write guest memory, hence the "memory" clobbers.
#include "arch/cpu.h"

#define TDCALL ".byte 0x66, 0x0f, 0x01, 0xcc"

namespace arch {

uint64_t tdcall_basic(uint64_t leaf, const tdx_module_args& args) {
    register uint64_t r8 asm("r8") = args.r8;
    register uint64_t r9 asm("r9") = args.r9;
    register uint64_t r10 asm("r10") = args.r10;
    register uint64_t r11 asm("r11") = args.r11;
    uint64_t rcx = args.rcx, rdx = args.rdx;
    asm volatile(TDCALL
                 : "+a"(leaf), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11)
                 :
                 : "memory", "cc");
    return leaf;
}

uint64_t tdcall_with_outputs(uint64_t leaf, tdx_module_args& args) {
    register uint64_t r8 asm("r8") = args.r8;
    register uint64_t r9 asm("r9") = args.r9;
    register uint64_t r10 asm("r10") = args.r10;
    register uint64_t r11 asm("r11") = args.r11;
    uint64_t rcx = args.rcx, rdx = args.rdx;
    asm volatile(TDCALL
                 : "+a"(leaf), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11)
                 :
                 : "memory", "cc");
    args.rcx = rcx;
    args.rdx = rdx;
    args.r8 = r8;
    args.r9 = r9;
    args.r10 = r10;
    args.r11 = r11;
    return leaf;
}

// Every general register but RSP and RBP takes part; the compiler keeps the
// callee-saved ones and the record's address across the call.
uint64_t tdcall_full_registers(uint64_t leaf, tdx_module_args& args) {
    register uint64_t r8 asm("r8") = args.r8;
    register uint64_t r9 asm("r9") = args.r9;
    register uint64_t r10 asm("r10") = args.r10;
    register uint64_t r11 asm("r11") = args.r11;
    register uint64_t r12 asm("r12") = args.r12;
    register uint64_t r13 asm("r13") = args.r13;
    register uint64_t r14 asm("r14") = args.r14;
    register uint64_t r15 asm("r15") = args.r15;
    uint64_t rcx = args.rcx, rdx = args.rdx, rbx = args.rbx, rdi = args.rdi, rsi = args.rsi;
    asm volatile(TDCALL
                 : "+a"(leaf), "+c"(rcx), "+d"(rdx), "+b"(rbx), "+D"(rdi), "+S"(rsi), "+r"(r8), "+r"(r9), "+r"(r10),
                   "+r"(r11), "+r"(r12), "+r"(r13), "+r"(r14), "+r"(r15)
                 :
                 : "memory", "cc");
    args = {rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi};
    // No value the host chose stays in a scratch register after the return.
    asm volatile("xor %%ecx, %%ecx\n\txor %%edx, %%edx\n\txor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\t"
                 "xor %%r10d, %%r10d\n\txor %%r11d, %%r11d\n\txor %%edi, %%edi\n\txor %%esi, %%esi"
                 :
                 :
                 : "rcx", "rdx", "r8", "r9", "r10", "r11", "rdi", "rsi", "memory", "cc");
    return leaf;
}

}  // namespace arch
