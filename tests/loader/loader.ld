/* The multiboot test loader: an ELF32 kernel, linked high so that the
   image it loads, the image's moving copy and the decoded kernel proper all
   fit below it; loader_start bounds them. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_entry)

SECTIONS
{
	. = 0x8000000;
	loader_start = .;
	.text : {
		KEEP(*(.multiboot))
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss : {
		*(.bss .bss.*)
		*(COMMON)
	}
	loader_end = .;
	/DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}
