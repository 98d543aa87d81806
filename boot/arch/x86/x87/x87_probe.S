// void x87_init_and_store(uint16_t* status, uint16_t* control)
//
// FNINIT, then FNSTSW and FNSTCW into the two words. The caller presets
// them: on a CPU without an x87 nothing answers and they keep that value.
// These are the only x87 instructions of the 64-bit image, so this file is
// kept out of the floating-point check that every other boot object passes.

	.text
	.code64
	.globl x87_init_and_store
	.hidden x87_init_and_store
	.type x87_init_and_store, @function
x87_init_and_store:
	fninit
	fnstsw (%rdi)
	fnstcw (%rsi)
	ret
	.size x87_init_and_store, . - x87_init_and_store

	.section .note.GNU-stack, "", @progbits
