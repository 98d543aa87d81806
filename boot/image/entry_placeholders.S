// Placeholders for the image's entry points, each a halt loop at its fixed
// place until the code it stands for is built:
//   mixed_mode_handover32 the 32-bit UEFI handover entry (handover_offset)
//   handover_entry        the 64-bit UEFI handover entry, 0x200 further
//   pe_image_entry        the PE entry (AddressOfEntryPoint)
//   mixed_mode_pe_entry32 the 32-bit PE entry named by ".compat"
//   mixed_mode_resume64   where the 32-bit head continues in 64-bit mode on
//                         32-bit firmware (the UEFI stub's mixed mode)
// The symbols are what the linker script and mkimage place and check.

.macro halt_loop
	cli
1:	hlt
	jmp 1b
.endm

	.section .text.handover, "ax"
	.balign 16
	.code32
	.globl mixed_mode_handover32
	.hidden mixed_mode_handover32
mixed_mode_handover32:
	halt_loop
	.fill 0x200 - (. - mixed_mode_handover32), 1, 0xcc
	.code64
	.globl handover_entry
	.hidden handover_entry
handover_entry:
	halt_loop

	.section .text.pe_entry, "ax"
	.code64
	.globl pe_image_entry
	.hidden pe_image_entry
pe_image_entry:
	halt_loop

	.code32
	.globl mixed_mode_pe_entry32
	.hidden mixed_mode_pe_entry32
mixed_mode_pe_entry32:
	halt_loop

	.code64
	.globl mixed_mode_resume64
	.hidden mixed_mode_resume64
mixed_mode_resume64:
	halt_loop
