// Entry stubs of the decompressor's exception table. Each builds a pt_regs
// frame on the interrupted stack, calls its handler with the frame and the
// error code, and returns with IRETQ through the (possibly changed) frame.
#include <arch/pt_regs_frame.h>

// void handler(pt_regs*, u64 error_code), C linkage
.macro entry_stub name, handler, push_error_code
	.globl \name
	.hidden \name
	.type \name, @function
\name:
.if \push_error_code
	pushq $0                        // no error code from the processor
.endif
	pushq %rdi
	push_pt_regs_after_rdi
	movq %rsp, %rdi
	movq 15*8(%rsp), %rsi           // orig_ax
	// The frame leaves RSP 8 off a 16-byte boundary; the call wants it on one.
	subq $8, %rsp
	call \handler
	addq $8, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rax
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	addq $8, %rsp                   // the error code
	iretq
	.size \name, . - \name
.endm

	.text
	.code64
	entry_stub page_fault_entry_stub, boot_page_fault_handler, 0
	entry_stub nmi_entry_stub, boot_nmi_count, 1
	entry_stub vc_early_entry_stub, vc_early_handler, 0
	entry_stub vc_entry_stub, vc_exception_handler, 0

	.section .note.GNU-stack, "", @progbits
