// Entry of the 16-bit setup stage, the BIOS call routine and the jump into
// 32-bit flat protected mode.
//
// The loader jumps to (segment + 0x20):0, the header's jump field, which
// lands here with CS = DS + 0x20: until the far return below only relative
// jumps and DS-relative data may be used.

#include "boot/gdt.h"
#include "boot/setup_header.h"

#define STACK_SIZE		0x400

	.code16
	.section .setup_entry, "ax"
	.globl setup_entry
setup_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f			// the loader's stack in this segment
	movw	$setup_bss_end, %dx
	testb	$BOOT_CAN_USE_HEAP, BOOT_SETUP_HDR_LOADFLAGS
	jz	1f
	movw	BOOT_SETUP_HDR_HEAP_END_PTR, %dx
1:	addw	$STACK_SIZE, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$BOOT_SETUP_SIGNATURE, setup_signature
	jne	setup_bad

	movw	$setup_data_end, %di	// .bss follows, 4-aligned
	movw	$setup_bss_end + 3, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep; stosl

	calll	setup_main

// Printed from this first sector, which any loader has read.
setup_bad:
	movw	$setup_bad_message, %si
5:	lodsb
	andb	%al, %al
	jz	6f
	movb	$0x0e, %ah
	movw	$7, %bx
	movw	$1, %cx
	int	$0x10
	jmp	5b
6:	hlt
	jmp	6b

setup_bad_message:
	.byte	7
	.ascii	"No setup signature found...\r\n\0"

// bios_call(vector AL, in EDX, out ECX): regparm(3).
	.text
	.globl bios_call
bios_call:
	cmpb	%al, 3f
	je	1f
	movb	%al, 3f
	jmp	1f			// the patched byte is fetched after a jump
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	subw	$44, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep; movsl

	popal				// EDI ESI EBP (ESP slot skipped) EBX EDX ECX EAX
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd			// INT imm8
3:	.byte	0

	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal

	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	movl	68(%esp), %edi		// the caller's ECX (out) in its pushal image
	andl	%edi, %edi
	jz	4f
	movw	%sp, %si
	movw	$11, %cx
	rep; movsl
4:	addw	$44, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

// protected_mode_far_jump(entry EAX, params EDX): regparm(3); the caller has
// disabled interrupts and loaded the IDT and GDT.
	.globl protected_mode_far_jump
protected_mode_far_jump:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f
	jmp	1f			// flush the patched offset
1:
	movw	$BOOT_SETUP_SEL_DATA, %cx
	movw	$BOOT_SETUP_SEL_TSS, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea		// ljmpl $BOOT_SETUP_SEL_CODE, $flat_mode_landing
2:	.long	flat_mode_landing
	.word	BOOT_SETUP_SEL_CODE

	.code32
flat_mode_landing:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax

	.section .note.GNU-stack, "", @progbits
