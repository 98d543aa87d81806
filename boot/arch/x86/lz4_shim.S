// lz4_decode_block for the image: calls liblz4's LZ4_decompress_safe, which
// uses SSE registers and reads a stack-protector canary at %fs:0x28. For the
// length of the call, interrupts are off (firmware handlers need not keep
// vector registers), SSE is enabled and the FS base points at the canary
// block below; RFLAGS, CR0, CR4 and the FS base are restored afterwards.
// This file only sets control bits: it holds no SSE instruction itself.

#include "x86/registers.h"

    .section .data
    .balign 64
lz4_canary_block:
    .zero 0x28
    .quad 0x2f8c61d5e03a97b4        // the canary at %fs:0x28
    .zero 0x10

    .text
    .globl lz4_decode_block
    .hidden lz4_decode_block
    .type lz4_decode_block, @function
// int lz4_decode_block(const uint8_t* block, uint8_t* out,
//                      uint32_t compressed_size, uint32_t dest_len)
lz4_decode_block:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushfq
    popq %rbx                       // saved RFLAGS
    cli
    movq %rdi, %r12
    movq %rsi, %r13
    movl %edx, %r14d
    movl %ecx, %r15d

    movq %cr0, %rax
    pushq %rax                      // -48(%rbp): saved CR0
    movq %cr4, %rax
    pushq %rax                      // -56(%rbp): saved CR4
    movl $X86_MSR_FS_BASE, %ecx
    rdmsr
    shlq $32, %rdx
    orq %rdx, %rax
    pushq %rax                      // -64(%rbp): saved FS base; %rsp is 16-byte aligned

    movq -56(%rbp), %rax
    orq $(X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT), %rax
    movq %rax, %cr4
    movq -48(%rbp), %rax
    andq $~(X86_CR0_EM | X86_CR0_TS), %rax
    orq $X86_CR0_MP, %rax
    movq %rax, %cr0

    leaq lz4_canary_block(%rip), %rax
    movq %rax, %rdx
    shrq $32, %rdx
    movl $X86_MSR_FS_BASE, %ecx
    wrmsr

    movq %r12, %rdi
    movq %r13, %rsi
    movl %r14d, %edx
    movl %r15d, %ecx
    call LZ4_decompress_safe
    movl %eax, %r12d

    movq -64(%rbp), %rax
    movq %rax, %rdx
    shrq $32, %rdx
    movl $X86_MSR_FS_BASE, %ecx
    wrmsr
    movq -56(%rbp), %rax
    movq %rax, %cr4
    movq -48(%rbp), %rax
    movq %rax, %cr0
    pushq %rbx
    popfq

    movl %r12d, %eax
    leaq -40(%rbp), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size lz4_decode_block, . - lz4_decode_block

    .section .note.GNU-stack, "", @progbits
