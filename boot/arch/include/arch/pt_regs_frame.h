// Assembly only: the general registers of a pt_regs frame after RDI, pushed
// so that the frame starts at RSP with r15 (the record's order).
#pragma once
#ifdef __ASSEMBLER__
// clang-format off
.macro push_pt_regs_after_rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
.endm
// clang-format on
#endif
