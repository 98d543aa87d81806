// A boot sector that loads the real-mode part of kernel-image the way an
// old loader does: at SEGMENT:0 from the sectors after this one, with the
// command line passed through the old protocol (0xA33F at 0x20, its offset
// 0x7000 at 0x22), a stack in another segment (0x7000), LOADFLAGS (and
// HEAP_END_PTR when defined), and code32_start pointing at a 32-bit halt
// loop at 0x8000 instead of the protected-mode part. SECTORS, CMDLINE,
// SEGMENT and LOADFLAGS are defined on the command line.
	.code16
	.globl _start
_start:
	cli
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$0x7c00, %sp
	sti

	movw	$dap, %si
	movb	$0x42, %ah		// extended read; DL = the boot drive
	int	$0x13
	jc	fail

	movl	$0x00fdebf4, 0x8000	// hlt; jmp back to the hlt

	movw	$SEGMENT, %ax
	movw	%ax, %es
	movl	$0x8000, %es:0x214	// code32_start
	movb	$LOADFLAGS, %es:0x211
#ifdef HEAP_END_PTR
	movw	$HEAP_END_PTR, %es:0x224
#endif
	movw	$0xa33f, %es:0x20
	movw	$0x7000, %es:0x22
	movw	$cmdline, %si
	movw	$0x7000, %di
	movw	$cmdline_end - cmdline, %cx
	cld
	rep	movsb

	cli
	movw	$0x7000, %ax
	movw	%ax, %ss
	movw	$0xf000, %sp
	movw	$SEGMENT, %ax
	movw	%ax, %ds
	movw	%ax, %es
	ljmp	$SEGMENT + 0x20, $0

fail:	hlt
	jmp	fail

dap:	.byte	0x10, 0
	.word	SECTORS
	.word	0, SEGMENT
	.quad	1
cmdline:
	.asciz	CMDLINE
cmdline_end:
	.org	0x1b8
	.long	0x5e7a9c01		// disk signature
	.org	510
	.word	0xaa55
