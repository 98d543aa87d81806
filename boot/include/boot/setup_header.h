/*
 * Gives the assembly setup code and the C++ code one shared description of the header inside the
 * kernel image. Assembly sees only the plain macros; C++ also gets the packed record and typed
 * constants. The flag constants take their values from the macros, and assertions tie the two
 * field offsets the assembly uses to the record, so a moved field stops the build. The same layout
 * appears in the image file and in the boot parameter block, hence the fixed size of 123 bytes.
 */
#pragma once
// The setup header. The BOOT_* #defines are for assembly; C++ uses the typed
// twins in namespace boot, asserted equal below.

// File offset of the header, and of the fields the setup entry reads, in
// the setup segment.
#define BOOT_SETUP_HEADER_FILE_OFFSET 0x1f1
// 0x1f1 + 0x20, the field's offset in setup_header; an assertion below keeps them equal.
#define BOOT_SETUP_HDR_LOADFLAGS 0x211
#define BOOT_SETUP_HDR_HEAP_END_PTR 0x224
#define BOOT_SETUP_SIGNATURE 0x5a5aaa55

// loadflags bits.
#define BOOT_LOADED_HIGH 0x01
#define BOOT_KASLR_FLAG 0x02
#define BOOT_CAN_USE_HEAP 0x80

// xloadflags bits.
#define BOOT_XLF_KERNEL_64 0x01
#define BOOT_XLF_CAN_BE_LOADED_ABOVE_4G 0x02
#define BOOT_XLF_EFI_HANDOVER_32 0x04
#define BOOT_XLF_EFI_HANDOVER_64 0x08
#define BOOT_XLF_EFI_KERNEL_HANDOFF 0x10  // a running kernel may hand over with UEFI runtime support
#define BOOT_XLF_5LEVEL 0x20
#define BOOT_XLF_5LEVEL_ENABLED 0x40
#define BOOT_XLF_MEM_ENCRYPTION 0x80

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

#include "boot/compiler.h"
#include "boot/layout_check.h"

namespace boot {

// Boot protocol setup header, at file offset 0x1f1 and at boot_params.hdr.
struct BOOT_PACKED setup_header {
    // Length of the setup code in 512-byte sectors, not counting the boot sector; 0 stands for 4.
    uint8_t setup_sects;
    uint16_t root_flags;
    // Counts 16-byte units, not bytes: 0x1000 here means 64 KiB.
    uint32_t syssize;
    uint16_t ram_size;
    uint16_t vid_mode;
    uint16_t root_dev;
    // Lands at file offset 0x1f1 + 0x0d = 0x1fe, the last two bytes of the first sector.
    uint16_t boot_flag;
    // First bytes of the second sector, at 0x200: a two-byte short jump that carries the setup
    // entry over the rest of the header.
    uint16_t jump;
    uint32_t header;
    uint16_t version;
    uint32_t realmode_swtch;
    uint16_t start_sys_seg;
    // File offset of the version string less 0x200; 0 means there is none.
    uint16_t kernel_version;
    uint8_t type_of_loader;
    uint8_t loadflags;
    uint16_t setup_move_size;
    uint32_t code32_start;
    uint32_t ramdisk_image;
    uint32_t ramdisk_size;
    uint32_t bootsect_kludge;
    // Meaningful only when loadflags has CAN_USE_HEAP set.
    uint16_t heap_end_ptr;
    uint8_t ext_loader_ver;
    uint8_t ext_loader_type;
    uint32_t cmd_line_ptr;
    uint32_t initrd_addr_max;
    uint32_t kernel_alignment;
    uint8_t relocatable_kernel;
    uint8_t min_alignment;
    uint16_t xloadflags;
    uint32_t cmdline_size;
    uint32_t hardware_subarch;
    uint64_t hardware_subarch_data;
    uint32_t payload_offset;
    uint32_t payload_length;
    // Physical address of the first setup_data record; the next field of a record leads on, and 0
    // ends the chain.
    uint64_t setup_data;
    uint64_t pref_address;
    uint32_t init_size;
    uint32_t handover_offset;
    uint32_t kernel_info_offset;
};
// An odd total, possible only because packing removes tail padding; boot_params relies on it to
// place what follows hdr at 0x26c.
static_assert(sizeof(setup_header) == 123);
BOOT_FIELD(setup_header, setup_sects, 0x00, 1);
BOOT_FIELD(setup_header, root_flags, 0x01, 2);
BOOT_FIELD(setup_header, syssize, 0x03, 4);
BOOT_FIELD(setup_header, ram_size, 0x07, 2);
BOOT_FIELD(setup_header, vid_mode, 0x09, 2);
BOOT_FIELD(setup_header, root_dev, 0x0b, 2);
BOOT_FIELD(setup_header, boot_flag, 0x0d, 2);
BOOT_FIELD(setup_header, jump, 0x0f, 2);
BOOT_FIELD(setup_header, header, 0x11, 4);
BOOT_FIELD(setup_header, version, 0x15, 2);
BOOT_FIELD(setup_header, realmode_swtch, 0x17, 4);
BOOT_FIELD(setup_header, start_sys_seg, 0x1b, 2);
BOOT_FIELD(setup_header, kernel_version, 0x1d, 2);
BOOT_FIELD(setup_header, type_of_loader, 0x1f, 1);
BOOT_FIELD(setup_header, loadflags, 0x20, 1);
BOOT_FIELD(setup_header, setup_move_size, 0x21, 2);
BOOT_FIELD(setup_header, code32_start, 0x23, 4);
BOOT_FIELD(setup_header, ramdisk_image, 0x27, 4);
BOOT_FIELD(setup_header, ramdisk_size, 0x2b, 4);
BOOT_FIELD(setup_header, bootsect_kludge, 0x2f, 4);
BOOT_FIELD(setup_header, heap_end_ptr, 0x33, 2);
BOOT_FIELD(setup_header, ext_loader_ver, 0x35, 1);
BOOT_FIELD(setup_header, ext_loader_type, 0x36, 1);
BOOT_FIELD(setup_header, cmd_line_ptr, 0x37, 4);
BOOT_FIELD(setup_header, initrd_addr_max, 0x3b, 4);
BOOT_FIELD(setup_header, kernel_alignment, 0x3f, 4);
BOOT_FIELD(setup_header, relocatable_kernel, 0x43, 1);
BOOT_FIELD(setup_header, min_alignment, 0x44, 1);
BOOT_FIELD(setup_header, xloadflags, 0x45, 2);
BOOT_FIELD(setup_header, cmdline_size, 0x47, 4);
BOOT_FIELD(setup_header, hardware_subarch, 0x4b, 4);
BOOT_FIELD(setup_header, hardware_subarch_data, 0x4f, 8);
BOOT_FIELD(setup_header, payload_offset, 0x57, 4);
BOOT_FIELD(setup_header, payload_length, 0x5b, 4);
BOOT_FIELD(setup_header, setup_data, 0x5f, 8);
BOOT_FIELD(setup_header, pref_address, 0x67, 8);
BOOT_FIELD(setup_header, init_size, 0x6f, 4);
BOOT_FIELD(setup_header, handover_offset, 0x73, 4);
BOOT_FIELD(setup_header, kernel_info_offset, 0x77, 4);

// File offset of the setup header in the image.
inline constexpr uint32_t SETUP_HEADER_FILE_OFFSET = BOOT_SETUP_HEADER_FILE_OFFSET;
static_assert(SETUP_HEADER_FILE_OFFSET + offsetof(setup_header, loadflags) == BOOT_SETUP_HDR_LOADFLAGS);
static_assert(SETUP_HEADER_FILE_OFFSET + offsetof(setup_header, heap_end_ptr) == BOOT_SETUP_HDR_HEAP_END_PTR);
// The bytes in memory are 48 64 72 53, since the u32 is stored little-endian.
inline constexpr uint32_t SETUP_HEADER_MAGIC = 0x53726448;  // "HdrS"
// Major version in the high byte, minor in the low one: 0x02 and 0x0f make 2.15.
inline constexpr uint16_t BOOT_PROTOCOL_VERSION = 0x020f;
inline constexpr uint16_t BOOT_FLAG_MAGIC = 0xaa55;
inline constexpr uint32_t SETUP_SIGNATURE = BOOT_SETUP_SIGNATURE;

// loadflags bits.
inline constexpr uint8_t LOADED_HIGH = BOOT_LOADED_HIGH;
inline constexpr uint8_t KASLR_FLAG = BOOT_KASLR_FLAG;
// Bit 7, the highest that fits the one-byte loadflags field.
inline constexpr uint8_t CAN_USE_HEAP = BOOT_CAN_USE_HEAP;

// xloadflags bits.
inline constexpr uint16_t XLF_KERNEL_64 = BOOT_XLF_KERNEL_64;
inline constexpr uint16_t XLF_CAN_BE_LOADED_ABOVE_4G = BOOT_XLF_CAN_BE_LOADED_ABOVE_4G;
inline constexpr uint16_t XLF_EFI_HANDOVER_32 = BOOT_XLF_EFI_HANDOVER_32;
inline constexpr uint16_t XLF_EFI_HANDOVER_64 = BOOT_XLF_EFI_HANDOVER_64;
inline constexpr uint16_t XLF_EFI_KERNEL_HANDOFF = BOOT_XLF_EFI_KERNEL_HANDOFF;
inline constexpr uint16_t XLF_5LEVEL = BOOT_XLF_5LEVEL;
inline constexpr uint16_t XLF_5LEVEL_ENABLED = BOOT_XLF_5LEVEL_ENABLED;
inline constexpr uint16_t XLF_MEM_ENCRYPTION = BOOT_XLF_MEM_ENCRYPTION;

}  // namespace boot
#endif
