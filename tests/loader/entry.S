// Multiboot header, entry and the two hand-overs of the test loader.
#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003            // modules page-aligned, memory map wanted
#define SEL_CODE64 0x08
#define SEL_CODE32 0x10
#define SEL_DATA 0x18
#include "x86/registers.h"

	.section .multiboot, "a"
	.balign 4
	.long MB_MAGIC
	.long MB_FLAGS
	.long -(MB_MAGIC + MB_FLAGS)

	.text
	.code32
	.globl loader_entry
loader_entry:
	cli
	cld
	movl $stack_top, %esp
	lgdt gdt_pointer
	ljmp $SEL_CODE32, $1f
1:	movl $SEL_DATA, %ecx
	movl %ecx, %ds
	movl %ecx, %es
	movl %ecx, %fs
	movl %ecx, %gs
	movl %ecx, %ss
	pushl %ebx                          // multiboot information
	pushl %eax                          // multiboot magic
	call loader_main
2:	hlt
	jmp 2b

// void enter_32(uint32_t entry, uint32_t boot_params): protected mode,
// flat segments, paging off, ESI = boot_params.
	.globl enter_32
enter_32:
	movl 4(%esp), %eax
	movl 8(%esp), %esi
	xorl %ebx, %ebx
	xorl %ebp, %ebp
	xorl %edi, %edi
	jmp *%eax

// void enter_64(uint32_t entry, uint32_t boot_params, uint32_t top_table,
//               uint32_t cr4_bits): long mode on the given identity map,
// RSI = boot_params; cr4_bits (LA57 for a 5-level map) join PAE.
	.globl enter_64
enter_64:
	movl 4(%esp), %edi
	movl 8(%esp), %esi
	movl 12(%esp), %eax
	movl %eax, %cr3
	movl %cr4, %eax
	orl $(1 << 5), %eax                 // PAE
	orl 16(%esp), %eax
	movl %eax, %cr4
	movl $X86_MSR_EFER, %ecx
	rdmsr
	orl $(1 << 8), %eax                 // LME
	wrmsr
	movl %cr0, %eax
	orl $0x80000001, %eax               // PG, PE
	movl %eax, %cr0
	ljmp $SEL_CODE64, $3f
	.code64
3:	movl %edi, %eax
	xorl %ebx, %ebx
	xorl %ebp, %ebp
	xorl %edi, %edi
	jmp *%rax
	.code32

	.section .rodata
	.balign 8
gdt:
	.quad 0
	.quad 0x00af9a000000ffff            // 0x08 64-bit code
	.quad 0x00cf9a000000ffff            // 0x10 32-bit code
	.quad 0x00cf92000000ffff            // 0x18 data
gdt_end:
gdt_pointer:
	.word gdt_end - gdt - 1
	.long gdt

	.bss
	.balign 16
	.skip 0x4000
stack_top:

	.section .note.GNU-stack, "", @progbits
