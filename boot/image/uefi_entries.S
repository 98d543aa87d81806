// UEFI entries of the image and the mixed-mode layer for 32-bit firmware:
//   pe_image_entry         PE entry (AddressOfEntryPoint), UEFI x64 convention
//   mixed_mode_handover32  32-bit handover entry (handover_offset)
//   handover_entry         64-bit handover entry, 0x200 further
//   mixed_mode_pe_entry32  32-bit PE entry named by ".compat"
//   mixed_mode_entry32     common 32-bit continuation: saves the firmware's
//                          state and runs the 32-bit head to reach long mode
//   mixed_mode_resume64    where the 32-bit head continues when the
//                          firmware is not native
//   firmware_call_thunk32  64-bit caller -> 32-bit firmware function
// Like the head, every address is computed from where the code runs; no
// absolute address is stored in data (the thunk's address goes into
// efi::efi_thunk32 at run time).
#include "boot/gdt.h"
#include "boot/kernel_layout.h"
#include "image/head_layout.h"
#include "x86/registers.h"
#include <arch/pt_regs_frame.h>

#define EFI_UNSUPPORTED32 0x80000003
#define SCRATCH_BOOT_PARAMS 4096
#define SCRATCH_ALIGNMENT 0x1000

// mixed_mode_state: the firmware's state at the 32-bit entry
#define MM_GDT 0                        // desc_ptr: u16 limit, u64 base
#define MM_IDT 10                       // desc_ptr
#define MM_CS 20                        // u16
#define MM_DS 22                        // u16
#define MM_ESP 24                       // u32
#define MM_IMAGE_HANDLE 28              // u32
#define MM_SYSTEM_TABLE 32              // u32
#define MM_BOOT_PARAMS 36               // u32: 0 on the 32-bit PE road
#define MM_CR0 40                       // u32: the firmware's control registers,
#define MM_CR3 44                       //   flags and EFER, in force during each
#define MM_CR4 48                       //   firmware call and restored exactly
                                        //   when a status goes back to it
#define MM_EFLAGS 52
#define MM_EFER 56                      // u64
#define MM_SIZE 64

#define STUB_IDT_ENTRIES 32             // the exception vectors
#define STUB_GATE_SIZE 16
#define STUB_FAULT_STUB_SIZE 16         // each vector's entry stub
#define GATE_INTERRUPT64 0x8e00         // present, dpl 0, 64-bit interrupt gate
// Vectors whose exception pushes an error code.
#define ERROR_CODE_VECTORS ((1 << 8) | (0x1f << 10) | (1 << 17) | (1 << 21) | (1 << 29) | (1 << 30))

// Thunk frame: eight argument words, the image's GDTR and IDTR, then its
// CR0, CR3, CR4 (u32 each: the image's page tables lie below 4 GiB) and
// EFER, put back exactly after the call.
#define THUNK_FRAME 96
#define THUNK_GDTR 32
#define THUNK_IDTR 48
#define THUNK_CR0 64
#define THUNK_CR3 68
#define THUNK_CR4 72
#define THUNK_EFER 80                   // u64

// C++ side (namespace efi):
//   efi_status pe_image_entry(uint64_t image_handle, uint64_t system_table);
//   efi_status efi_stub_entry(uint64_t image_handle, uint64_t system_table,
//                             boot::boot_params*);
//   uint8_t firmware_is_native; efi_thunk32_fn efi_thunk32;
#define stub_pe_image_entry _ZN3efi14pe_image_entryEmm
#define efi_stub_entry _ZN3efi14efi_stub_entryEmmPN4boot11boot_paramsE
#define firmware_is_native _ZN3efi18firmware_is_nativeE
#define efi_thunk32 _ZN3efi11efi_thunk32E
//   void stub_fault_report(const boot::pt_regs*, uint64_t vector, uint64_t ip_offset,
//                          uint64_t cr2);
#define stub_fault_report _ZN3efi17stub_fault_reportEPKN4boot7pt_regsEmmm

// CR0, CR3 and CR4 (low 32 bits) and EFER into the four places; ACC is
// EAX or RAX, the mode's width. Clobbers EAX, ECX, EDX.
.macro save_paging_state acc, cr0, cr3, cr4, efer
	mov %cr0, \acc
	movl %eax, \cr0
	mov %cr3, \acc
	movl %eax, \cr3
	mov %cr4, \acc
	movl %eax, \cr4
	movl $X86_MSR_EFER, %ecx
	rdmsr
	movl %eax, \efer
	movl %edx, 4 + \efer
.endm

// 32-bit code: paging off (which leaves long mode), then EFER without the
// bits in CLEAR, CR4, CR3 and, last, CR0 from the four places. Clobbers
// EAX, ECX, EDX.
.macro load_paging_state cr0, cr3, cr4, efer, clear
	movl %cr0, %eax
	btrl $X86_CR0_PG_BIT, %eax
	movl %eax, %cr0
	movl $X86_MSR_EFER, %ecx
	movl \efer, %eax
	movl 4 + \efer, %edx
	andl $~(\clear), %eax
	wrmsr
	movl \cr4, %eax
	movl %eax, %cr4
	movl \cr3, %eax
	movl %eax, %cr3
	movl \cr0, %eax
	movl %eax, %cr0
	jmp 9f                                  // the new paging from here
9:
.endm

.macro halt_loop
	cli
1:	hlt
	jmp 1b
.endm

// --- 64-bit PE entry --------------------------------------------------------
// RCX = image handle, RDX = system table; RDI and RSI are callee-saved in
// this convention, the rest the C++ code keeps itself. Returns the C++
// entry's status: it returns only for a bad system-table signature, before
// anything uses vector registers, so XMM6-15 need no saving.
	.section .text.pe_entry, "ax"
	.code64
	.globl pe_image_entry
	.hidden pe_image_entry
	.type pe_image_entry, @function
pe_image_entry:
	pushq %rdi
	pushq %rsi
	subq $8, %rsp                           // 16-byte aligned at the call
	movq %rcx, %rdi
	movq %rdx, %rsi
	call stub_pe_image_entry
	addq $8, %rsp
	popq %rsi
	popq %rdi
	ret
	.size pe_image_entry, . - pe_image_entry

// --- handover entries -------------------------------------------------------
	.section .text.handover, "ax"
	.balign 16

// 32-bit handover entry: [ESP] a return address that is never used, then
// the image handle, the system table and the loader's boot_params.
	.code32
	.globl mixed_mode_handover32
	.hidden mixed_mode_handover32
	.type mixed_mode_handover32, @function
mixed_mode_handover32:
	cld
	call 1f
1:	popl %ebp
	leal (image_bss - 1b)(%ebp), %edi
	leal (image_bss_end - 1b)(%ebp), %ecx
	subl %edi, %ecx
	movl %ecx, %edx
	shrl $2, %ecx
	xorl %eax, %eax
	rep stosl
	movl %edx, %ecx
	andl $3, %ecx
	rep stosb
	addl $4, %esp                           // the return address
	popl %ecx
	popl %edx
	popl %eax
	movl %eax, (mixed_mode_state + MM_BOOT_PARAMS - 1b)(%ebp)
	jmp mixed_mode_entry32
	.size mixed_mode_handover32, . - mixed_mode_handover32
	.fill 0x200 - (. - mixed_mode_handover32), 1, 0xcc

// 64-bit handover entry: RDI image handle, RSI system table, RDX the
// loader's boot_params. Clears the zero-initialised data first; returns
// efi_stub_entry's status should it return.
	.code64
	.globl handover_entry
	.hidden handover_entry
	.type handover_entry, @function
handover_entry:
	cld
	pushq %rbp
	movq %rsp, %rbp
	andq $-16, %rsp                         // whatever the loader's alignment
	movq %rdi, %r8
	movq %rdx, %r9
	clear_image_bss
	movq %r8, %rdi
	movq %r9, %rdx
	call efi_stub_entry
	leave
	ret
	.size handover_entry, . - handover_entry

// --- 32-bit PE entry and the common 32-bit path ----------------------------
	.text
	.code32

// 32-bit PE entry: cdecl, [ESP+4] image handle, [ESP+8] system table.
// Returns EFI_UNSUPPORTED when the CPU cannot run in long mode; otherwise
// the firmware's callee-saved registers stay on its stack, below the
// recorded stack pointer, for the return path.
	.globl mixed_mode_pe_entry32
	.hidden mixed_mode_pe_entry32
	.type mixed_mode_pe_entry32, @function
mixed_mode_pe_entry32:
	pushl %ebp
	pushl %ebx
	pushl %edi
	pushl %esi
	call check_cpu_long_mode
	testl %eax, %eax
	jnz 1f
	movl 20(%esp), %ecx
	movl 24(%esp), %edx
	jmp mixed_mode_entry32
1:	popl %esi
	popl %edi
	popl %ebx
	popl %ebp
	movl $EFI_UNSUPPORTED32, %eax
	ret
	.size mixed_mode_pe_entry32, . - mixed_mode_pe_entry32

// ECX = image handle, EDX = system table, on the firmware's stack.
	.globl mixed_mode_entry32
	.hidden mixed_mode_entry32
	.type mixed_mode_entry32, @function
mixed_mode_entry32:
	call 1f
1:	popl %ebp
	leal (mixed_mode_state - 1b)(%ebp), %ebx
	sgdtl MM_GDT(%ebx)
	movw %cs, MM_CS(%ebx)
	movw %ds, MM_DS(%ebx)
	sidtl MM_IDT(%ebx)
	movl %esp, MM_ESP(%ebx)
	movl %ecx, MM_IMAGE_HANDLE(%ebx)
	movl %edx, MM_SYSTEM_TABLE(%ebx)
	pushfl
	popl MM_EFLAGS(%ebx)
	cli
	save_paging_state %eax, MM_CR0(%ebx), MM_CR3(%ebx), MM_CR4(%ebx), MM_EFER(%ebx)
	movb $0, (firmware_is_native - 1b)(%ebp)

	// Scratch boot_params for the head. Its init_size makes the head's copy
	// address the image's own, so the identity map goes into the image's
	// own page-table area: image size when the image lies page-aligned at
	// or above 16 MiB, less the distance the head would move it otherwise.
	subl $SCRATCH_BOOT_PARAMS, %esp
	movl %esp, %esi
	movl $SCRATCH_ALIGNMENT, BP_KERNEL_ALIGNMENT(%esi)
	leal (_head - 1b)(%ebp), %eax           // where the image runs
	leal (SCRATCH_ALIGNMENT - 1)(%eax), %edx
	andl $-SCRATCH_ALIGNMENT, %edx
	cmpl $BOOT_KERNEL_LINK_PHYS, %edx
	jae 2f
	movl $BOOT_KERNEL_LINK_PHYS, %edx
2:	subl %eax, %edx                         // how far the head would move it
	leal (image_end - 1b)(%ebp), %ecx
	subl %eax, %ecx                         // the image's memory size
	subl %edx, %ecx
	movl %ecx, BP_INIT_SIZE(%esi)

	movl %cr0, %eax
	btrl $X86_CR0_PG_BIT, %eax
	movl %eax, %cr0
	jmp _head
	.size mixed_mode_entry32, . - mixed_mode_entry32

// Reached from the thunk by a far return into the firmware's code segment:
// EDX = firmware data selector, EDI = function, EBX = the image's saved
// GDTR/IDTR (its control registers and EFER above them), ESI =
// mixed_mode_state, EBP = the 64-bit return point, the argument words on
// top of the stack. Leaves long mode and calls the function under the
// firmware's own EFER, CR4, CR3 and CR0 (its paging; code and stack are
// identity-mapped under it, as boot services require) and its interrupt
// flag; then, paging off again, puts back the image's EFER, CR4, CR3 and,
// last, its CR0, which re-enters long mode.
	.type enter_firmware32, @function
enter_firmware32:
	movl %edx, %ds
	movl %edx, %es
	movl %edx, %fs
	movl %edx, %gs
	movl %edx, %ss
	load_paging_state MM_CR0(%esi), MM_CR3(%esi), MM_CR4(%esi), MM_EFER(%esi), X86_EFER_LME | X86_EFER_LMA
	testl $X86_FLAGS_IF, MM_EFLAGS(%esi)
	jz 2f
	sti
2:	call *%edi

	movl %eax, %edi
	cli
	lidtl (THUNK_IDTR - THUNK_GDTR)(%ebx)
	lgdtl (%ebx)
	xorl %eax, %eax
	lldt %ax
	pushl $BOOT_SEL_CODE64
	pushl %ebp
	load_paging_state (THUNK_CR0 - THUNK_GDTR)(%ebx), (THUNK_CR3 - THUNK_GDTR)(%ebx), \
		(THUNK_CR4 - THUNK_GDTR)(%ebx), (THUNK_EFER - THUNK_GDTR)(%ebx), X86_EFER_LMA
	lret                                    // long mode again since CR0.PG
	.size enter_firmware32, . - enter_firmware32

// Back in the firmware from the 32-bit PE road when the stub returned a
// status: EDX = firmware data selector, EDI = the status word, EBP = the
// recorded firmware stack holding the saved callee-saved registers, EBX =
// mixed_mode_state. Leaves long mode, then puts back the firmware's EFER,
// CR4, CR3, CR0 (its paging) and, last, its flags (its interrupt state).
	.type return_to_firmware32, @function
return_to_firmware32:
	movl %edx, %ds
	movl %edx, %es
	movl %edx, %fs
	movl %edx, %gs
	movl %edx, %ss
	movl %ebp, %esp
	load_paging_state MM_CR0(%ebx), MM_CR3(%ebx), MM_CR4(%ebx), MM_EFER(%ebx), X86_EFER_LME | X86_EFER_LMA
	movl MM_EFLAGS(%ebx), %ecx
	movl %edi, %eax
	popl %esi
	popl %edi
	popl %ebx
	popl %ebp
	pushl %ecx
	popfl
	ret
	.size return_to_firmware32, . - return_to_firmware32

// --- 64-bit side of mixed mode ----------------------------------------------
	.code64

// The 32-bit head continues here in long mode (CS 0x10, interrupts off,
// the 4 GiB identity map) when the firmware is not native.
	.globl mixed_mode_resume64
	.hidden mixed_mode_resume64
	.type mixed_mode_resume64, @function
mixed_mode_resume64:
	leaq mixed_mode_state(%rip), %rbx
	cmpl $0, MM_ESP(%rbx)
	je mixed_mode_unentered
	movl MM_ESP(%rbx), %esp                 // the firmware's stack from here on
	andq $-16, %rsp
	call load_stub_idt
	movl MM_IMAGE_HANDLE(%rbx), %edi
	movl MM_SYSTEM_TABLE(%rbx), %esi
	leaq firmware_call_thunk32(%rip), %rax
	movq %rax, efi_thunk32(%rip)
	movl MM_BOOT_PARAMS(%rbx), %edx
	testl %edx, %edx
	jz 1f
	// 32-bit handover road: the loader's stack is never returned to.
	call efi_stub_entry
	jmp halt_forever
1:	// 32-bit PE road: as if called with the x64 convention (home area and
	// a return slot), returning into the path back to the firmware.
	subq $0x28, %rsp
	leaq mixed_mode_return64(%rip), %rax
	movq %rax, (%rsp)
	movq %rdi, %rcx
	movq %rsi, %rdx
	jmp pe_image_entry
	.size mixed_mode_resume64, . - mixed_mode_resume64

// The 32-bit head was sent to the mixed-mode resume without a 32-bit
// entry having recorded the firmware's state: nothing to resume.
	.globl mixed_mode_unentered
	.hidden mixed_mode_unentered
	.type mixed_mode_unentered, @function
mixed_mode_unentered:
	halt_loop
	.size mixed_mode_unentered, . - mixed_mode_unentered

// pe_image_entry returned RAX on the 32-bit PE road: hand the status,
// narrowed to one word, back to the firmware under its own descriptor
// tables and registers.
	.type mixed_mode_return64, @function
mixed_mode_return64:
	movq %rax, %rdx
	shrq $32, %rdx
	orl %eax, %edx
	movl %edx, %edi
	leaq mixed_mode_state(%rip), %rbx
	movl MM_ESP(%rbx), %ebp
	lidt MM_IDT(%rbx)
	lgdt MM_GDT(%rbx)
	movzwl MM_DS(%rbx), %edx
	movzwl MM_CS(%rbx), %eax
	pushq %rax
	leaq return_to_firmware32(%rip), %rax
	pushq %rax
	lretq
	.size mixed_mode_return64, . - mixed_mode_return64

// u32 firmware_call_thunk32(u32 function, u32 w0, ..., u32 w7): calls a
// 32-bit firmware function with eight argument words (w0-w4 in RSI, RDX,
// RCX, R8, R9, w5-w7 on the stack). Keeps RBX, RBP, R12-R15 and DS, ES,
// SS; FS and GS are 0 on return. The stack must lie below 4 GiB.
	.globl firmware_call_thunk32
	.hidden firmware_call_thunk32
	.type firmware_call_thunk32, @function
firmware_call_thunk32:
	pushq %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movl %ds, %eax
	pushq %rax
	movl %es, %eax
	pushq %rax
	movl %ss, %eax
	pushq %rax
	// nine pushes: the return address is at 72(%rsp), w5-w7 above it
	movl 80(%rsp), %r10d
	movl 88(%rsp), %r11d
	movl 96(%rsp), %eax
	subq $THUNK_FRAME, %rsp                 // 16-byte aligned for the callee
	movl %esi, 0(%rsp)
	movl %edx, 4(%rsp)
	movl %ecx, 8(%rsp)
	movl %r8d, 12(%rsp)
	movl %r9d, 16(%rsp)
	movl %r10d, 20(%rsp)
	movl %r11d, 24(%rsp)
	movl %eax, 28(%rsp)
	sgdt THUNK_GDTR(%rsp)
	sidt THUNK_IDTR(%rsp)
	save_paging_state %rax, THUNK_CR0(%rsp), THUNK_CR3(%rsp), THUNK_CR4(%rsp), THUNK_EFER(%rsp)

	leaq mixed_mode_state(%rip), %rsi
	lidt MM_IDT(%rsi)
	lgdt MM_GDT(%rsi)
	movzwl MM_DS(%rsi), %edx
	movzwl MM_CS(%rsi), %ecx
	leaq THUNK_GDTR(%rsp), %rbx
	leaq 1f(%rip), %rbp
	pushq %rcx
	leaq enter_firmware32(%rip), %rcx
	pushq %rcx
	lretq

1:	movl %esp, %esp                         // its upper half is undefined here
	addq $THUNK_FRAME, %rsp
	movl %edi, %eax
	popq %rcx
	movl %ecx, %ss
	popq %rcx
	movl %ecx, %es
	popq %rcx
	movl %ecx, %ds
	xorl %ecx, %ecx
	movl %ecx, %fs
	movl %ecx, %gs
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	ret
	.size firmware_call_thunk32, . - firmware_call_thunk32

// load_stub_idt: the 64-bit stub's own exception table under 32-bit
// firmware (the thunk swaps the firmware's in around each call). Every
// vector reports the fault through the stub console and stops. Clobbers
// RAX, RCX, RDX, RDI.
	.type load_stub_idt, @function
load_stub_idt:
	leaq stub_idt(%rip), %rdi
	leaq stub_fault_entries(%rip), %rax
	movl $STUB_IDT_ENTRIES, %ecx
1:	movw %ax, 0(%rdi)
	movw $BOOT_SEL_CODE64, 2(%rdi)
	movw $GATE_INTERRUPT64, 4(%rdi)
	movq %rax, %rdx
	shrq $16, %rdx
	movw %dx, 6(%rdi)
	shrq $16, %rdx
	movl %edx, 8(%rdi)
	movl $0, 12(%rdi)
	addq $STUB_FAULT_STUB_SIZE, %rax
	addq $STUB_GATE_SIZE, %rdi
	decl %ecx
	jnz 1b
	leaq stub_idt_descriptor(%rip), %rax
	leaq stub_idt(%rip), %rdx
	movq %rdx, 2(%rax)
	lidt (%rax)
	ret
	.size load_stub_idt, . - load_stub_idt

// One entry per vector, STUB_FAULT_STUB_SIZE bytes apart: a 0 error code
// where the processor pushes none, RDI saved, RDI = the vector.
	.balign STUB_FAULT_STUB_SIZE
	.type stub_fault_entries, @function
stub_fault_entries:
	.set vector, 0
	.rept STUB_IDT_ENTRIES
	.balign STUB_FAULT_STUB_SIZE
	.if ((ERROR_CODE_VECTORS >> vector) & 1) == 0
	pushq $0
	.endif
	pushq %rdi
	movl $vector, %edi
	jmp stub_fault_common
	.set vector, vector + 1
	.endr
	.size stub_fault_entries, . - stub_fault_entries

// The rest of the pt_regs frame, then the report; never returns.
	.type stub_fault_common, @function
stub_fault_common:
	push_pt_regs_after_rdi
	movl %edi, %esi
	movq %rsp, %rdi
	movq 16*8(%rsp), %rdx                   // the frame's RIP
	leaq _head(%rip), %rax
	subq %rax, %rdx
	movq %cr2, %rcx
	andq $-16, %rsp
	call stub_fault_report
	halt_loop
	.size stub_fault_common, . - stub_fault_common

// --- initialised data: written by the 32-bit entries --------------------------
	.data
	.balign 8
	.globl mixed_mode_state
	.hidden mixed_mode_state
	.type mixed_mode_state, @object
mixed_mode_state:
	.fill MM_SIZE, 1, 0
	.size mixed_mode_state, . - mixed_mode_state

	.balign 16
	.type stub_idt, @object
stub_idt:
	.fill STUB_IDT_ENTRIES * STUB_GATE_SIZE, 1, 0
	.size stub_idt, . - stub_idt
	.type stub_idt_descriptor, @object
stub_idt_descriptor:
	.word STUB_IDT_ENTRIES * STUB_GATE_SIZE - 1
	.quad 0
	.size stub_idt_descriptor, . - stub_idt_descriptor

	.section .note.GNU-stack, "", @progbits
