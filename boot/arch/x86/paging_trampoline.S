// paging_trampoline_template: switches between 4-level and 5-level paging.
// Entered as a function (RDI = physical address below 4 GiB of the new
// top-level table) in a copy that lies identity-mapped below 4 GiB, whose
// far-jump offset has been increased by the copy's address. It leaves long
// mode through 32-bit code, loads CR3, toggles CR4.LA57 with paging off,
// turns paging back on and returns in 64-bit mode. No stack access happens
// in 32-bit mode, so the stack may lie above 4 GiB.
//
// Only the copies run; the template itself is data.
#include "arch/paging_switch.h"
#include "x86/registers.h"

	.section .rodata, "a"
	.balign 16
	.globl paging_trampoline_template
	.hidden paging_trampoline_template
	.type paging_trampoline_template, @object
paging_trampoline_template:
	.code64
	pushq %r15
	pushq %r14
	pushq %r13
	pushq %r12
	pushq %rbp
	pushq %rbx
	// The upper half of RSP does not survive 32-bit mode.
	movq %rsp, %rbx
	shrq $32, %rbx
	pushq $BOOT_SEL_CODE32
	leaq trampoline_code32(%rip), %rax
	pushq %rax
	lretq

trampoline_return:
	// Right whether the upper half came back cleared or kept.
	shlq $32, %rbx
	orq %rbx, %rsp
	popq %rbx
	popq %rbp
	popq %r12
	popq %r13
	popq %r14
	popq %r15
	retq

	.code32
trampoline_code32:
	movl %cr0, %eax
	btrl $31, %eax                      // paging off: long mode is left
	movl %eax, %cr0
	movl %edi, %cr3
	movl $X86_MSR_EFER, %ecx
	rdmsr
	btsl $8, %eax                       // LME
	.byte 0x72, 0x02                    // jc over the wrmsr: already set
	wrmsr
	movl %cr4, %eax
	btcl $12, %eax                      // LA57
	movl %eax, %cr4
	movl %cr0, %eax
	btsl $31, %eax                      // paging on: long mode again
	movl %eax, %cr0
trampoline_far_jump:
	// Offset within the template; each copy adds its own address.
	ljmpl $BOOT_SEL_CODE64, $(trampoline_return - paging_trampoline_template)
trampoline_end:
	.code64
	.size paging_trampoline_template, trampoline_end - paging_trampoline_template

	.globl paging_trampoline_jump_offset
	.hidden paging_trampoline_jump_offset
	.type paging_trampoline_jump_offset, @object
paging_trampoline_jump_offset:
	.word trampoline_far_jump + 1 - paging_trampoline_template
	.size paging_trampoline_jump_offset, 2

	.if trampoline_return - paging_trampoline_template - PAGING_TRAMPOLINE_RETURN
	.error "trampoline return point moved"
	.endif
	.if trampoline_code32 - paging_trampoline_template - PAGING_TRAMPOLINE_CODE32
	.error "trampoline 32-bit part moved"
	.endif
	.if trampoline_far_jump - paging_trampoline_template - PAGING_TRAMPOLINE_FAR_JUMP
	.error "trampoline far jump moved"
	.endif
	.if trampoline_end - paging_trampoline_template - PAGING_TRAMPOLINE_SIZE
	.error "trampoline size changed"
	.endif

	.section .note.GNU-stack, "", @progbits
