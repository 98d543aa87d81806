/* The probe: linked at the kernel's virtual address, loaded at its
   physical address; each PT_LOAD starts on a 2 MiB boundary. Keep the
   addresses equal to probe_layout.h. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_MAP = 0xffffffff80000000;
/* PROBE_BRK_SIZE (--defsym) makes a variant with a larger footprint. */
BRK_SIZE = DEFINED(PROBE_BRK_SIZE) ? PROBE_BRK_SIZE : 0x400000;
ENTRY(probe_entry_phys)

PHDRS {
    text PT_LOAD FLAGS(5);
    rodata PT_LOAD FLAGS(4);
    data PT_LOAD FLAGS(6);
}

SECTIONS {
    . = 0xffffffff81000000;
    _text = .;
    .text : AT(ADDR(.text) - KERNEL_MAP) {
        *(.text.entry)
        *(.text .text.*)
    } :text
    _etext = .;

    . = ALIGN(0x200000);
    .rodata : AT(ADDR(.rodata) - KERNEL_MAP) {
        *(.rodata .rodata.*)
    } :rodata
    .filler : AT(ADDR(.filler) - KERNEL_MAP) {
        *(.filler)
    } :rodata

    . = ALIGN(0x200000);
    .data : AT(ADDR(.data) - KERNEL_MAP) {
        *(.data .data.*)
    } :data
    .bss : AT(ADDR(.bss) - KERNEL_MAP) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
    } :data
    . = ALIGN(0x1000);
    .brk (NOLOAD) : AT(ADDR(.brk) - KERNEL_MAP) {
        __brk_start = .;
        . += BRK_SIZE;
        __brk_end = .;
    } :data
    _end = .;

    /DISCARD/ : {
        *(.eh_frame*)
        *(.comment)
        *(.note.*)
    }
}
probe_entry_phys = probe_entry - KERNEL_MAP;
