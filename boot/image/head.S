// The head of the protected-mode part: the 32-bit entry _head, the 64-bit
// entry head64_entry 0x200 further, and relocated_entry in the moved copy.
// The part is linked at 0 and runs wherever it is loaded, so every address
// is computed from where the code runs: "sym - _head" (or "sym - 1b" for a
// local anchor) is a link-time distance, added to a run-time base; 64-bit
// code uses RIP-relative addressing. No absolute address is ever stored.
#include "boot/gdt.h"
#include "boot/ghcb.h"
#include "boot/kernel_layout.h"
#include "image/head_layout.h"
#include "x86/page_table.h"
#include "x86/registers.h"

#define CR4_KEEP (X86_CR4_PAE | X86_CR4_MCE | X86_CR4_LA57)
#define CR0_LONG_MODE (X86_CR0_PE | X86_CR0_MP | X86_CR0_ET | X86_CR0_NE | X86_CR0_WP | X86_CR0_AM | X86_CR0_PG)
#define CR0_PE_PG (X86_CR0_PE | X86_CR0_PG)
#define CPUID_1_EDX_NEEDED 0x7008169    // FPU PSE MSR PAE CX8 CMOV FXSR SSE SSE2
#define PAGE_TABLE_FLAGS (X86_PTE_PRESENT | X86_PTE_WRITABLE | X86_PTE_USER)
#define LARGE_PAGE_FLAGS (X86_PTE_PRESENT | X86_PTE_WRITABLE | X86_PTE_LARGE | X86_PTE_GLOBAL)

// Routines of the later boot stages (C++, namespace boot):
//   void idt_stage1_load();
//   void idt_stage2_load();
//   void sev_guest_setup(boot_params*);
//   void switch_paging_mode(boot_params*, uint64_t destination_page);
//   void ident_maps_setup(boot_params*);
//   uint64_t extract_main(boot_params*, uint64_t output);
#define idt_stage1_load _ZN4boot15idt_stage1_loadEv
#define idt_stage2_load _ZN4boot15idt_stage2_loadEv
#define sev_guest_setup _ZN4boot15sev_guest_setupEPNS_11boot_paramsE
#define switch_paging_mode _ZN4boot18switch_paging_modeEPNS_11boot_paramsEm
#define ident_maps_setup _ZN4boot16ident_maps_setupEPNS_11boot_paramsE
#define extract_main _ZN4boot12extract_mainEPNS_11boot_paramsEm
// u64 boot::sev_status, u8 efi::firmware_is_native
#define sev_status _ZN4boot10sev_statusE
#define firmware_is_native _ZN3efi18firmware_is_nativeE

// VMGEXIT (rep vmmcall)
.macro vmgexit
	.byte 0xf3, 0x0f, 0x01, 0xd9
.endm

// --- 32-bit entry ---------------------------------------------------------
// Protected mode, flat segments, paging off, ESI = boot_params.
	.section .head32, "ax"
	.code32
	.globl _head
	.hidden _head
_head:
	cld
	cli
	leal (BP_SCRATCH + 4)(%esi), %esp       // the scratch word as first stack
	call 1f
1:	popl %ebp
	subl $(1b - _head), %ebp                // EBP: run-time address of _head

	leal (boot_gdt - _head)(%ebp), %eax
	movl %eax, 2(%eax)                      // the null descriptor is the GDT pointer
	lgdt (%eax)
	movl $BOOT_SEL_DATA, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	leal (boot_stack_top - _head)(%ebp), %esp
	pushl $BOOT_SEL_CODE32
	leal (2f - _head)(%ebp), %eax
	pushl %eax
	lret
2:
	call install_idt32
	call check_cpu_long_mode
	testl %eax, %eax
	jnz halt_forever

	// EBX = copy: the aligned base (at least 16 MiB) + init_size - image size
	movl BP_KERNEL_ALIGNMENT(%esi), %eax
	decl %eax
	leal (%ebp, %eax), %ebx
	notl %eax
	andl %eax, %ebx
	cmpl $BOOT_KERNEL_LINK_PHYS, %ebx
	jae 3f
	movl $BOOT_KERNEL_LINK_PHYS, %ebx
3:	addl BP_INIT_SIZE(%esi), %ebx
	leal (image_end - _head)(%ebp), %eax
	subl %ebp, %eax
	subl %eax, %ebx

	movl %cr4, %eax
	orl $X86_CR4_PAE, %eax
	movl %eax, %cr4

	// EDX = the encryption mask's high dword
	call encryption_bit_position
	xorl %edx, %edx
	testl %eax, %eax
	jz 4f
	leal -32(%eax), %ecx
	movl $1, %edx
	shll %cl, %edx
	movl $1, (sev_status - _head)(%ebp)
4:
	// 4 GiB identity map in the first six pages of the copy's page area
	leal (boot_page_tables - _head)(%ebx), %edi
	pushl %edx
	pushl %edi
	xorl %eax, %eax
	movl $(6 * 4096 / 4), %ecx
	rep stosl
	popl %edi
	popl %edx
	leal (0x1000 + PAGE_TABLE_FLAGS)(%edi), %eax
	movl %eax, (%edi)
	movl %edx, 4(%edi)
	leal 0x1000(%edi), %ebx
	leal (0x2000 + PAGE_TABLE_FLAGS)(%edi), %eax
	movl $4, %ecx
5:	movl %eax, (%ebx)
	movl %edx, 4(%ebx)
	addl $0x1000, %eax
	addl $8, %ebx
	decl %ecx
	jnz 5b
	leal 0x2000(%edi), %ebx
	movl $LARGE_PAGE_FLAGS, %eax
	movl $2048, %ecx
6:	movl %eax, (%ebx)
	movl %edx, 4(%ebx)
	addl $X86_LARGE_PAGE_SIZE, %eax
	addl $8, %ebx
	decl %ecx
	jnz 6b

	movl %edi, %cr3
	movl $X86_MSR_EFER, %ecx
	rdmsr
	btsl $X86_EFER_LME_BIT, %eax
	wrmsr

	xorl %eax, %eax
	lldt %ax
	movl $BOOT_SEL_TSS, %eax
	ltr %ax

	call verify_encryption_bit32

	leal (head64_entry - _head)(%ebp), %edx
	cmpb $1, (firmware_is_native - _head)(%ebp)
	je 7f
	leal (mixed_mode_resume64 - _head)(%ebp), %edx
7:	pushl $BOOT_SEL_CODE64
	pushl %edx
	movl $CR0_LONG_MODE, %eax
	movl %eax, %cr0                         // long mode is active from here
	lret

// --- 64-bit entry ---------------------------------------------------------
// 64-bit mode on an identity map covering the image and boot_params,
// RSI = boot_params.
	.section .head64, "ax"
	.code64
	.globl head64_entry
	.hidden head64_entry
head64_entry:
	cld
	cli
	xorl %eax, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs

	leaq _head(%rip), %rbp                  // RBP: where the image runs now
	movq %rsi, %r15                         // R15: boot_params
	// RBX = base: the image start rounded up to kernel_alignment, >= 16 MiB
	movl BP_KERNEL_ALIGNMENT(%rsi), %eax
	decq %rax
	leaq (%rbp, %rax), %rbx
	notq %rax
	andq %rax, %rbx
	movl $BOOT_KERNEL_LINK_PHYS, %eax
	cmpq %rax, %rbx
	jae 1f
	movq %rax, %rbx
1:	// R12 = copy: the image moved to end at base + init_size
	movl BP_INIT_SIZE(%rsi), %eax
	leaq (%rbx, %rax), %r12
	leaq image_end(%rip), %rax
	subq %rbp, %rax
	subq %rax, %r12

	// the copy's boot stack: above what is copied
	leaq boot_stack_top(%rip), %rsp
	subq %rbp, %rsp
	addq %r12, %rsp

	leaq boot_gdt_descriptor(%rip), %rax
	addq %rax, 2(%rax)                      // distance -> run-time address
	lgdt (%rax)
	leaq 2f(%rip), %rax
	pushq $BOOT_SEL_CODE64
	pushq %rax
	lretq
2:
	call idt_stage1_load
	movq %r15, %rdi
	call sev_guest_setup

	movq %cr4, %rax
	andl $CR4_KEEP, %eax
	movq %rax, %cr4

	movq %r15, %rdi
	leaq paging_destination_page(%rip), %rsi
	subq %rbp, %rsi
	addq %r12, %rsi
	call switch_paging_mode

	pushq $0
	popfq

	// Copy [_head, image_bss) to the copy, 8 bytes at a time from the top
	// down: the copy lies at or above the source and may overlap it.
	leaq image_bss(%rip), %rcx
	subq %rbp, %rcx
	shrq $3, %rcx
	leaq -8(%rbp, %rcx, 8), %rsi
	leaq -8(%r12, %rcx, 8), %rdi
	std
	rep movsq
	cld

	// The copy's GDT pointer at the copy's table.
	leaq boot_gdt(%rip), %rax
	subq %rbp, %rax
	addq %r12, %rax
	leaq boot_gdt_descriptor(%rip), %rdx
	subq %rbp, %rdx
	addq %r12, %rdx
	movq %rax, 2(%rdx)
	lgdt (%rdx)

	leaq relocated_entry(%rip), %rax
	subq %rbp, %rax
	addq %r12, %rax
	jmp *%rax                               // with R15 = boot_params, RBX = base

// --- in the copy ----------------------------------------------------------
	.text
	.code64
// R15 = boot_params, RBX = output address; the stack is the copy's boot
// stack, empty, inside image_bss.
	.type relocated_entry, @function
relocated_entry:
	clear_image_bss

	call idt_stage2_load
	movq %r15, %rdi
	call ident_maps_setup
	movq %r15, %rdi
	movq %rbx, %rsi
	call extract_main
	movq %r15, %rsi
	jmp *%rax

// Same bytes in 32-bit and 64-bit code.
	.globl halt_forever
	.hidden halt_forever
	.type halt_forever, @function
halt_forever:
	cli
1:	hlt
	jmp 1b

// --- 32-bit helpers -------------------------------------------------------
	.code32

// u32 check_cpu_long_mode(): 0 when the CPU can run the image in long mode,
// else 1. EFLAGS is 0 inside and the caller's EFLAGS come back.
	.globl check_cpu_long_mode
	.hidden check_cpu_long_mode
	.type check_cpu_long_mode, @function
check_cpu_long_mode:
	pushfl
	pushl %ebx
	pushl $0
	popfl
	xorl %eax, %eax
	cpuid
	cmpl $1, %eax
	jb .Lcpu_fail
	cmpl $0x756e6547, %ebx                  // "Genu"
	jne .Lcpu_features
	cmpl $0x49656e69, %edx                  // "ineI"
	jne .Lcpu_features
	cmpl $0x6c65746e, %ecx                  // "ntel"
	jne .Lcpu_features
	movl $1, %eax
	cpuid
	movl %eax, %ecx
	andl $0x0ff00f00, %ecx
	shrl $8, %ecx                           // family with extended family above
	cmpl $6, %ecx
	ja .Lcpu_xd
	jb .Lcpu_features
	andl $0x000f00f0, %eax
	shrl $4, %eax                           // model with extended model above
	cmpl $0xd, %eax
	jb .Lcpu_features
.Lcpu_xd:
	// Some firmware hides NX behind XD disable (bit 34 of MISC_ENABLE).
	movl $X86_MSR_IA32_MISC_ENABLE, %ecx
	rdmsr
	btrl $2, %edx
	jnc .Lcpu_features
	wrmsr
.Lcpu_features:
	movl $1, %eax
	cpuid
	andl $CPUID_1_EDX_NEEDED, %edx
	cmpl $CPUID_1_EDX_NEEDED, %edx
	jne .Lcpu_fail
	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb .Lcpu_fail
	movl $0x80000001, %eax
	cpuid
	btl $29, %edx                           // long mode
	jnc .Lcpu_fail
	xorl %eax, %eax
	jmp .Lcpu_done
.Lcpu_fail:
	movl $1, %eax
.Lcpu_done:
	popl %ebx
	popfl
	ret

// u32 encryption_bit_position(): the memory-encryption bit of an SEV guest,
// 0 when SEV is not supported or not enabled.
	.globl encryption_bit_position
	.hidden encryption_bit_position
	.type encryption_bit_position, @function
encryption_bit_position:
	pushl %ebx
	movl $0x80000000, %eax
	cpuid
	cmpl $0x8000001f, %eax
	jb .Lno_sev
	movl $0x8000001f, %eax
	cpuid
	btl $1, %eax                            // SEV supported
	jnc .Lno_sev
	movl $X86_MSR_SEV_STATUS, %ecx
	rdmsr
	btl $X86_SEV_STATUS_SEV_BIT, %eax       // SEV enabled
	jnc .Lno_sev
	movl %ebx, %eax
	andl $0x3f, %eax
	popl %ebx
	ret
.Lno_sev:
	xorl %eax, %eax
	popl %ebx
	ret

// ghcb_msr_cpuid32: EAX = register (0 EAX, 1 EBX, 2 ECX, 3 EDX), EDX =
// CPUID function. A CPUID request through the GHCB MSR protocol; returns
// EAX = 0 and EDX = the register's value, or EAX = -1.
	.globl ghcb_msr_cpuid32
	.hidden ghcb_msr_cpuid32
	.type ghcb_msr_cpuid32, @function
ghcb_msr_cpuid32:
	pushl %ecx
	shll $30, %eax
	orl $BOOT_GHCB_MSR_CPUID_REQ, %eax
	movl $X86_MSR_GHCB, %ecx
	wrmsr
	vmgexit
	rdmsr
	andl $0x3fffffff, %eax                  // response code and the must-be-zero bits
	cmpl $BOOT_GHCB_MSR_CPUID_RESP, %eax
	jne 1f
	xorl %eax, %eax
	popl %ecx
	ret
1:	movl $-1, %eax
	popl %ecx
	ret

// #VC handler (vector 29) of the 32-bit head: emulates CPUID through the
// GHCB MSR protocol; anything else ends the guest.
	.globl vc_handler32
	.hidden vc_handler32
	.type vc_handler32, @function
vc_handler32:
	pushl %eax
	pushl %ebx
	pushl %ecx
	pushl %edx
	pushl %esi
	// 0 ESI, 4 EDX, 8 ECX, 12 EBX, 16 EAX, 20 error code (exit code), 24 EIP
	cmpl $BOOT_SVM_EXIT_CPUID, 20(%esp)
	jne .Lvc_terminate
	movl 16(%esp), %esi                     // the function (ECX is not passed on)
.irp reg, 0, 1, 2, 3
	movl $\reg, %eax
	movl %esi, %edx
	call ghcb_msr_cpuid32
	testl %eax, %eax
	jnz .Lvc_terminate
	movl %edx, (16 - 4 * \reg)(%esp)
.endr
	cmpl $0x80000000, %esi
	jne 1f
	cmpl $0x8000001f, 16(%esp)
	jb .Lvc_terminate
1:	cmpl $0x8000001f, %esi
	jne 2f
	btl $1, 16(%esp)
	jnc .Lvc_terminate
2:	addl $2, 24(%esp)                       // past the CPUID instruction
	popl %esi
	popl %edx
	popl %ecx
	popl %ebx
	popl %eax
	addl $4, %esp                           // the error code
	iretl
.Lvc_terminate:
	movl $X86_MSR_GHCB, %ecx
	movl $BOOT_GHCB_MSR_TERM_REQ, %eax      // reason set 0, reason code 0
	xorl %edx, %edx
	wrmsr
	vmgexit
	hlt
	jmp .Lvc_terminate

// write_idt_gate32: EAX = handler, EDX = vector, ECX = table. A present
// ring-0 32-bit interrupt gate with code selector 0x08.
	.globl write_idt_gate32
	.hidden write_idt_gate32
	.type write_idt_gate32, @function
write_idt_gate32:
	pushl %ebx
	leal (%ecx, %edx, 8), %ecx
	movl %eax, %ebx
	andl $0xffff, %ebx
	orl $(BOOT_SEL_CODE32 << 16), %ebx
	movl %ebx, (%ecx)
	andl $0xffff0000, %eax
	orl $0x8e00, %eax
	movl %eax, 4(%ecx)
	popl %ebx
	ret

// install_idt32: boot_idt32 with only the #VC gate, loaded.
	.globl install_idt32
	.hidden install_idt32
	.type install_idt32, @function
install_idt32:
	pushl %ebx
	call 1f
1:	popl %ebx
	leal (vc_handler32 - 1b)(%ebx), %eax
	movl $BOOT_VECTOR_VC, %edx
	leal (boot_idt32 - 1b)(%ebx), %ecx
	call write_idt_gate32
	leal (boot_idt32 - 1b)(%ebx), %ecx
	leal (boot_idt32_descriptor - 1b)(%ebx), %eax
	movl %ecx, 2(%eax)
	lidt (%eax)
	popl %ebx
	ret

// verify_encryption_bit32: with CR3 and EFER.LME set and paging off, checks
// that memory written unpaged (encrypted) reads back the same through the
// new map, whose entries carry the encryption bit; halts when it does not.
	.globl verify_encryption_bit32
	.hidden verify_encryption_bit32
	.type verify_encryption_bit32, @function
verify_encryption_bit32:
	pushl %ebx
	call 1f
1:	popl %ebx
	cmpl $0, (sev_status - 1b)(%ebx)
	je 4f
2:	rdrand %eax
	jnc 2b
3:	rdrand %edx
	jnc 3b
	movl %eax, (encryption_probe_word - 1b)(%ebx)
	movl %edx, (encryption_probe_word + 4 - 1b)(%ebx)
	movl %cr0, %ecx
	pushl %ecx
	movl $CR0_PE_PG, %ecx
	movl %ecx, %cr0
	cmpl %eax, (encryption_probe_word - 1b)(%ebx)
	jne halt_forever
	cmpl %edx, (encryption_probe_word + 4 - 1b)(%ebx)
	jne halt_forever
	popl %ecx
	movl %ecx, %cr0
4:	popl %ebx
	ret

// --- initialised data: written before image_bss is cleared ----------------
	.data
	.balign 16
	.globl boot_gdt
	.hidden boot_gdt
boot_gdt:
	.word 47                                // null descriptor: _head's GDT pointer
	.long 0
	.word 0
	.quad BOOT_GDT_CODE32                   // BOOT_SEL_CODE32
	.quad BOOT_GDT_CODE64                   // BOOT_SEL_CODE64
	.quad BOOT_GDT_DATA                     // BOOT_SEL_DATA
	.quad BOOT_GDT_TSS                      // BOOT_SEL_TSS, base 0
	.quad 0
	.globl boot_gdt_descriptor
	.hidden boot_gdt_descriptor
boot_gdt_descriptor:
	.word 47
	.quad boot_gdt - boot_gdt_descriptor    // made absolute by head64_entry

	.balign 8
	.globl boot_idt32
	.hidden boot_idt32
boot_idt32:
	.fill 32 * 8, 1, 0
	.globl boot_idt32_descriptor
	.hidden boot_idt32_descriptor
boot_idt32_descriptor:
	.word 0xff
	.long 0

	.balign 8
	.globl encryption_probe_word
	.hidden encryption_probe_word
encryption_probe_word:
	.quad 0

	.section .note.GNU-stack, "", @progbits
