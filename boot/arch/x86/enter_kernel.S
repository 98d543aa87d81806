// [[noreturn]] void efi::enter_kernel_proper(uint64_t entry, boot::boot_params* bp)
// The hand-over to the kernel proper: RDI = entry address, RSI = boot_params,
// which is where the kernel proper expects it. A jump, not a call: nothing
// is ever returned to.
#define enter_kernel_proper _ZN3efi19enter_kernel_properEmPN4boot11boot_paramsE

	.text
	.code64
	.globl enter_kernel_proper
	.hidden enter_kernel_proper
	.type enter_kernel_proper, @function
enter_kernel_proper:
	jmp *%rdi
	.size enter_kernel_proper, . - enter_kernel_proper

	.section .note.GNU-stack, "", @progbits
