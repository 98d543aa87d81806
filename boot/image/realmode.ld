/* Real-mode part of kernel-image, linked at offset 0 of its segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
	. = 0;
	.header : { KEEP(*(.header)) }
	ASSERT(hdr == 0x1f1 && hdr_end == 0x26c && . == 0x26c, "the setup header must span 0x1f1-0x26b")

	.text : {
		KEEP(*(.setup_entry))
		*(.text .text.*)
	}
	ASSERT(setup_entry == 0x26c, "setup_entry must follow the setup header")
	ASSERT(. <= 0x4000, "setup code overlaps the .compat record")

	. = 0x4000;
	.compat : {
		compat_start = .;
		KEEP(*(.compat))
		. = 0x20;
	}

	.rodata : { *(.rodata .rodata.*) }
	.data : {
		*(.data .data.*)
		KEEP(*(.setup_signature))
	}
	setup_data_end = .;
	ASSERT(setup_signature == setup_data_end - 4, "setup signature must end the initialised data")

	.bss (NOLOAD) : ALIGN(4) {
		*(.bss .bss.*)
		*(COMMON)
	}
	setup_bss_end = .;

	/* Size of the real-mode part in the file: .setup and .compat end here. */
	realmode_part_end = 0x5000;
	ASSERT(setup_data_end <= realmode_part_end, "real-mode data does not fit the real-mode part")

	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
