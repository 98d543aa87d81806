/* Protected-mode part of kernel-image, linked as a PIE at base 0: every
 * address here is an offset from the protected-mode start. Nothing holds an
 * absolute address, so the part runs wherever it is loaded. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_head)

SECTIONS
{
	. = 0;
	.head.text : {
		KEEP(*(.head32))
		. = 0x200;
		KEEP(*(.head64))
	}
	ASSERT(_head == 0, "_head must start the protected-mode part")
	ASSERT(head64_entry == 0x200, "head64_entry must lie 0x200 after _head")

	.payload : { KEEP(*(.payload)) }

	.text : ALIGN(16) {
		*(.text.pe_entry)
		*(.text.handover)
		*(.text .text.*)
	}
	.rodata : ALIGN(16) {
		*(.rodata .rodata.*)
	}

	/* PE ".data" starts here; ".text" covers everything before it. */
	. = ALIGN(0x1000);
	image_data_start = .;
	.data : {
		*(.data .data.*)
		*(.got .got.plt)
		/* The file ends with the CRC word, at the end of a 512-byte sector. */
		. = ALIGN(. + 4, 0x200) - 4;
		image_crc_word = .;
		LONG(0)
	}
	image_data_end = .;

	/* Memory only: cleared by the entry code, never in the file. */
	.bss (NOLOAD) : ALIGN(64) {
		image_bss = .;
		boot_stack = .;
		. += 0x4000;
		boot_stack_top = .;
		*(.bss .bss.*)
		*(COMMON)
		image_bss_end = .;
	}
	.pgtable (NOLOAD) : ALIGN(0x1000) {
		boot_page_tables = .;
		. += 0x20000;
		paging_destination_page = .;
		. += 0x1000;
	}
	image_end = .;

	.dynamic : { *(.dynamic) }
	/DISCARD/ : {
		*(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
		*(.note*) *(.comment) *(.eh_frame*)
	}
}
