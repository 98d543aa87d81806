// void run_exception_stub(void (*stub)(), stub_registers* regs,
//                         uint64_t push_error, uint64_t error_code)
//
// Enters an exception entry stub as the processor would in 64-bit mode:
// the stack aligned to 16 bytes, then SS, RSP, RFLAGS, CS and RIP pushed
// (and the error code, when push_error is not 0), with the general
// registers loaded from *regs. The stub's IRETQ returns to the label below,
// which stores the registers and RFLAGS back into *regs.
//
// stub_registers: rax, rbx, rcx, rdx, rsi, rdi, rbp, r8-r15, rflags (u64).

	.text
	.globl run_exception_stub
	.type run_exception_stub, @function
run_exception_stub:
	pushq %rbp
	movq %rsp, %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rsi                      // -48(%rbp): regs
	pushq %rdi                      // -56(%rbp): the stub
	subq $8, %rsp                   // S = -64(%rbp), 16-byte aligned
	movq %rsp, %rax
	movq %ss, %r8
	pushq %r8                       // SS
	pushq %rax                      // RSP after IRETQ: S
	pushfq                          // RFLAGS
	movq %cs, %r8
	pushq %r8                       // CS
	leaq 1f(%rip), %r8
	pushq %r8                       // RIP
	testq %rdx, %rdx
	jz 2f
	pushq %rcx                      // error code
2:	pushq -56(%rbp)                 // RET below goes to the stub
	movq -48(%rbp), %rax
	movq 8(%rax), %rbx
	movq 16(%rax), %rcx
	movq 24(%rax), %rdx
	movq 32(%rax), %rsi
	movq 40(%rax), %rdi
	movq 48(%rax), %rbp
	movq 56(%rax), %r8
	movq 64(%rax), %r9
	movq 72(%rax), %r10
	movq 80(%rax), %r11
	movq 88(%rax), %r12
	movq 96(%rax), %r13
	movq 104(%rax), %r14
	movq 112(%rax), %r15
	movq 0(%rax), %rax
	ret

1:	// RSP = S again; regs lies at S + 16 (RBP is the loaded value now).
	pushq %rax
	movq 24(%rsp), %rax
	movq %rbx, 8(%rax)
	movq %rcx, 16(%rax)
	movq %rdx, 24(%rax)
	movq %rsi, 32(%rax)
	movq %rdi, 40(%rax)
	movq %rbp, 48(%rax)
	movq %r8, 56(%rax)
	movq %r9, 64(%rax)
	movq %r10, 72(%rax)
	movq %r11, 80(%rax)
	movq %r12, 88(%rax)
	movq %r13, 96(%rax)
	movq %r14, 104(%rax)
	movq %r15, 112(%rax)
	pushfq
	popq %rcx
	movq %rcx, 120(%rax)
	popq %rcx                       // RAX as the stub left it
	movq %rcx, 0(%rax)
	addq $24, %rsp                  // to the saved R15
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	ret
	.size run_exception_stub, . - run_exception_stub

	.section .note.GNU-stack, "", @progbits
