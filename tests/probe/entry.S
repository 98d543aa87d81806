// Entry of the probe. The loader jumps here at the physical address with
// RSI = boot_params, on its own identity-mapped page tables, IDT empty.
// Before any C++ runs: own stack, clear .bss/.brk, add the kernel's virtual
// mapping to a copy of the loader's top-level table, continue up there.
#include "probe_layout.h"

#define COM1 0x3f8
#define DEBUG_EXIT_PORT 0xf4
#define DEBUG_EXIT_FAIL 0x11

    .section .text.entry, "ax"
    .code64
    .globl probe_entry
probe_entry:
    cli
    cld
    leaq probe_stack_top(%rip), %rsp
    movq %rsi, %r12                      // boot_params
    leaq _text(%rip), %r13               // phys_base: we run at the physical address
    movq probe_virt_self(%rip), %r14     // virt_base, as the relocations left it

    leaq __bss_start(%rip), %rdi
    leaq __brk_end(%rip), %rcx
    subq %rdi, %rcx
    xorl %eax, %eax
    rep stosb

    leaq msg_align(%rip), %rsi
    testl $0x1fffff, %r13d
    jnz early_fail
    testl $0x1fffff, %r14d
    jnz early_fail
    leaq msg_virt(%rip), %rsi
    movq $PROBE_KERNEL_MAP, %rax         // sign-extended: 0xffffffff80000000
    cmpq %rax, %r14
    jb early_fail

    // Copy the loader's top-level table.
    movq %cr3, %rsi
    movabsq $0x000ffffffffff000, %rax
    andq %rax, %rsi
    leaq probe_pgt_top(%rip), %rdi
    movl $512, %ecx
    rep movsq

    // Top level [511] -> (PML4 [511] ->) PDPT; PDPT [510], [511] -> two PDs.
    leaq probe_pgt_top(%rip), %rdi
    movq %cr4, %rax
    btq $12, %rax                        // CR4.LA57
    jnc 1f
    leaq probe_pgt_p4(%rip), %rax
    orq $3, %rax
    movq %rax, 511*8(%rdi)
    leaq probe_pgt_p4(%rip), %rdi
1:  leaq probe_pgt_pdpt(%rip), %rax
    orq $3, %rax
    movq %rax, 511*8(%rdi)
    leaq probe_pgt_pdpt(%rip), %rdi
    leaq probe_pgt_pd(%rip), %rax
    orq $3, %rax
    movq %rax, 510*8(%rdi)
    addq $4096, %rax
    movq %rax, 511*8(%rdi)

    // 2 MiB pages for the whole footprint: virt_base.. -> phys_base..
    movq %r14, %rax
    movq $PROBE_KERNEL_MAP, %rdx
    subq %rdx, %rax
    shrq $21, %rax                       // first PD index (0..1023)
    leaq __brk_end(%rip), %rcx
    subq %r13, %rcx
    addq $0x1fffff, %rcx
    shrq $21, %rcx                       // number of 2 MiB pages
    leaq (%rax,%rcx), %rdx
    leaq msg_virt(%rip), %rsi
    cmpq $1024, %rdx
    ja early_fail
    leaq probe_pgt_pd(%rip), %rdi
    leaq (%rdi,%rax,8), %rdi
    movq %r13, %rax
    orq $0x83, %rax                      // present, writable, 2 MiB page
2:  movq %rax, (%rdi)
    addq $8, %rdi
    addq $0x200000, %rax
    decq %rcx
    jnz 2b

    movq %cr3, %rdx
    andl $0xfff, %edx
    leaq probe_pgt_top(%rip), %rax
    orq %rdx, %rax
    movq %rax, %cr3

    // Continue at the virtual address.
    leaq probe_high(%rip), %rax
    subq %r13, %rax
    addq %r14, %rax
    subq %r13, %rsp
    addq %r14, %rsp
    jmp *%rax

probe_high:
    movq %r12, %rdi
    movq %r13, %rsi
    movq %r14, %rdx
    call probe_main
3:  hlt
    jmp 3b

// Reports the message at RSI on COM1 (polled) and exits through the debug
// exit port; runs before the virtual mapping exists.
early_fail:
    movw $COM1 + 5, %dx
4:  inb %dx, %al
    testb $0x20, %al
    jz 4b
    movb (%rsi), %al
    testb %al, %al
    jz 5f
    movw $COM1, %dx
    outb %al, %dx
    incq %rsi
    movw $COM1 + 5, %dx
    jmp 4b
5:  movw $DEBUG_EXIT_PORT, %dx
    movb $DEBUG_EXIT_FAIL, %al
    outb %al, %dx
6:  hlt
    jmp 6b

    .section .rodata, "a"
msg_align:
    .asciz "PROBE result=fail reason=misaligned_base\n"
msg_virt:
    .asciz "PROBE result=fail reason=virt_base_out_of_range\n"

    .section .bss, "aw", @nobits
    .balign 4096
probe_pgt_top:  .skip 4096
probe_pgt_p4:   .skip 4096
probe_pgt_pdpt: .skip 4096
probe_pgt_pd:   .skip 8192
    .balign 16
probe_stack:    .skip PROBE_STACK_SIZE
probe_stack_top:

    .section .note.GNU-stack, "", @progbits
