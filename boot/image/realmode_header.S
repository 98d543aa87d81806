// Start of the real-mode part of kernel-image: the MZ and PE headers, the
// section table, the boot-protocol setup header, the ".compat" record, the
// version string and the setup signature. Fields marked "mkimage" are left
// zero here; the image builder computes them from the linked parts.
#include "boot/build_identity.h"
#include "boot/kernel_layout.h"
#include "boot/setup_header.h"

	.code16

	.section .header, "a"
mz_header:
	.ascii "MZ"
	.org 0x38
	.long 0x818223cd
	.long pe_header - mz_header	// offset of the PE header

pe_header:
	.ascii "PE\0\0"
	// COFF file header
	.word 0x8664			// Machine: x86-64
	.word 4				// NumberOfSections
	.long 0				// TimeDateStamp
	.long 0				// PointerToSymbolTable
	.long 1				// NumberOfSymbols
	.word section_table - optional_header	// SizeOfOptionalHeader
	.word 0x206			// executable image, large-address aware, debug stripped

optional_header:
	.word 0x20b			// PE32+
	.byte 0x02, 0x14		// linker version 2.20
	.long 0				// SizeOfCode (mkimage)
	.long 0				// SizeOfInitializedData (mkimage)
	.long 0				// SizeOfUninitializedData
	.long 0				// AddressOfEntryPoint (mkimage)
	.long 0				// BaseOfCode (mkimage)
	.quad 0				// ImageBase
	.long 0x1000			// SectionAlignment
	.long 0x200			// FileAlignment
	.word 0, 0			// operating-system version
	.word 3, 0			// image version
	.word 0, 0			// subsystem version
	.long 0				// Win32VersionValue
	.long 0				// SizeOfImage (mkimage)
	.long 0x1000			// SizeOfHeaders
	.long 0				// CheckSum
	.word 10			// Subsystem: EFI application
	.word 0x100			// DllCharacteristics: NX compatible
	.quad 0, 0, 0, 0		// stack and heap reserve and commit
	.long 0				// LoaderFlags
	.long 6				// NumberOfRvaAndSizes
	.quad 0, 0, 0, 0, 0, 0		// no exports, imports, resources, exceptions,
					// certificates or base relocations

// Sizes and addresses of every section: mkimage.
.macro section_entry name, characteristics
.Lsection_name\@:
	.ascii "\name"
	.fill 8 - (. - .Lsection_name\@), 1, 0
	.long 0, 0, 0, 0		// VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData
	.long 0, 0			// relocations, line numbers
	.word 0, 0
	.long \characteristics
.endm
section_table:
	section_entry ".setup", 0x42000040	// initialised data, discardable, readable
	section_entry ".compat", 0x42000040
	section_entry ".text", 0x60000020	// code, executable, readable
	section_entry ".data", 0xc0000040	// initialised data, readable, writable

	.org 0x1f1, 0xff			// fill up to the setup header

	.globl hdr
hdr:
	.byte 0				// setup_sects (mkimage)
	.word 1				// root_flags
	.long 0				// syssize (mkimage)
	.word 0				// ram_size
	.word 0xffff			// vid_mode
	.word 0				// root_dev
	.word 0xaa55			// boot_flag
	.byte 0xeb, 0x6a		// jump: short jump to 0x26c, setup_entry
	.ascii "HdrS"			// header
	.word 0x020f			// version 2.15
	.long 0				// realmode_swtch
	.word 0x1000			// start_sys_seg
	.word 0				// kernel_version (mkimage)
	.byte 0				// type_of_loader
	.byte BOOT_LOADED_HIGH		// loadflags: loaded at 0x100000
	.word 0x8000			// setup_move_size
	.long 0x100000			// code32_start
	.long 0				// ramdisk_image
	.long 0				// ramdisk_size
	.long 0				// bootsect_kludge
	.word 0				// heap_end_ptr (mkimage)
	.byte 0				// ext_loader_ver
	.byte 0				// ext_loader_type
	.long 0				// cmd_line_ptr
	.long 0x7fffffff		// initrd_addr_max
	.long BOOT_KERNEL_ALIGNMENT	// kernel_alignment
	.byte 1				// relocatable_kernel
	.byte 0x15			// min_alignment: 2 MiB
	.word BOOT_XLF_KERNEL_64 | BOOT_XLF_CAN_BE_LOADED_ABOVE_4G | BOOT_XLF_EFI_HANDOVER_32 | \
	      BOOT_XLF_EFI_HANDOVER_64 | BOOT_XLF_EFI_KERNEL_HANDOFF | BOOT_XLF_5LEVEL | \
	      BOOT_XLF_5LEVEL_ENABLED	// xloadflags
	.long 0x7ff			// cmdline_size
	.long 0				// hardware_subarch: PC
	.quad 0				// hardware_subarch_data
	.long 0				// payload_offset (mkimage)
	.long 0				// payload_length (mkimage)
	.quad 0				// setup_data
	.quad BOOT_KERNEL_LINK_PHYS	// pref_address
	.long 0				// init_size (mkimage)
	.long 0				// handover_offset (mkimage)
	.long 0				// kernel_info_offset (mkimage)
	.globl hdr_end
hdr_end:

// The record that names the 32-bit PE entry for 32-bit firmware.
	.section .compat, "a"
	.globl compat_record
compat_record:
	.byte 1				// type
	.byte 8				// size of the record
	.word 0x014c			// machine: i386
	.long 0				// entry: mixed_mode_pe_entry32 (mkimage)

	.section .rodata.kernel_version, "a"
	.globl kernel_version_string
kernel_version_string:
	.asciz BUILD_VERSION_STRING

// Last word of the setup stage's initialised data (the linker script puts
// this section last); the stage refuses to run without it.
	.section .setup_signature, "a"
	.balign 4
	.globl setup_signature
setup_signature:
	.long BOOT_SETUP_SIGNATURE

	.section .note.GNU-stack, "", @progbits
