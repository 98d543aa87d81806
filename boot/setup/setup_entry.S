// Placeholder for the 16-bit setup stage: the real stage replaces this file.
// Until then a boot loader that enters the real-mode part at 0x200 reaches
// this halt loop through the header's jump.
	.code16
	.section .setup_entry, "ax"
	.globl setup_entry
setup_entry:
	cli
1:	hlt
	jmp 1b
