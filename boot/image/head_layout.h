#pragma once
// boot_params offsets that the head code reads, shared by the assembly and
// the C++ that asserts them against the record (boot/image/head_layout_check.cpp).
#define BP_SCRATCH 0x1e4           // u32 scratch: the 32-bit head's first stack
#define BP_KERNEL_ALIGNMENT 0x230  // hdr.kernel_alignment
#define BP_INIT_SIZE 0x260         // hdr.init_size

#ifdef __ASSEMBLER__
// clang-format off
// Zeroes image_bss..image_bss_end (64-bit code). Clobbers RAX, RCX, RDX, RDI.
.macro clear_image_bss
	leaq image_bss(%rip), %rdi
	leaq image_bss_end(%rip), %rcx
	subq %rdi, %rcx
	movq %rcx, %rdx
	shrq $3, %rcx
	xorl %eax, %eax
	rep stosq
	movl %edx, %ecx
	andl $7, %ecx
	rep stosb
.endm
// clang-format on
#endif
