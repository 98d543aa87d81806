/*
 * Lays out two records embedded in the boot parameter block: the display state left by earlier
 * boot code, and the place of the firmware's system table and memory map. Both pass from one
 * program to another, so they are packed and their offsets are checked at compile time. Constants
 * name the video kinds and the loader signatures that tell a reader how to interpret the fields.
 * Addresses that may exceed 32 bits are split over two fields.
 */
#pragma once
#include <stdint.h>

#include "boot/compiler.h"
#include "boot/layout_check.h"

namespace boot {

// Boot protocol screen_info: the video state handed to the kernel proper.
struct BOOT_PACKED screen_info {
    uint8_t orig_x;
    uint8_t orig_y;
    uint16_t ext_mem_k;
    uint16_t orig_video_page;
    uint8_t orig_video_mode;
    uint8_t orig_video_cols;
    uint8_t flags;
    uint8_t unused2;
    uint16_t orig_video_ega_bx;
    uint16_t unused3;
    uint8_t orig_video_lines;
    // Holds a kind code despite its name, so compare it with the VIDEO_TYPE values instead of
    // testing for non-zero.
    uint8_t orig_video_isVGA;
    uint16_t orig_video_points;
    uint16_t lfb_width;
    uint16_t lfb_height;
    uint16_t lfb_depth;
    // Low half of the frame buffer address; ext_lfb_base holds the high half. With 0x80000000 here
    // and 1 there, the address is 0x180000000.
    uint32_t lfb_base;
    uint32_t lfb_size;
    uint16_t cl_magic;
    uint16_t cl_offset;
    // Bytes from one line to the next, which can exceed width times pixel size; use it to step
    // between rows.
    uint16_t lfb_linelength;
    // Each colour has a width in bits and the position of its lowest bit: size 8 at position 16
    // gives the mask 0xff0000.
    uint8_t red_size;
    uint8_t red_pos;
    uint8_t green_size;
    uint8_t green_pos;
    uint8_t blue_size;
    uint8_t blue_pos;
    uint8_t rsvd_size;
    uint8_t rsvd_pos;
    uint16_t vesapm_seg;
    uint16_t vesapm_off;
    uint16_t pages;
    uint16_t vesa_attributes;
    uint32_t capabilities;
    uint32_t ext_lfb_base;
    uint8_t _reserved[2];
};
static_assert(sizeof(screen_info) == 64);
BOOT_FIELD(screen_info, orig_x, 0x00, 1);
BOOT_FIELD(screen_info, orig_y, 0x01, 1);
BOOT_FIELD(screen_info, ext_mem_k, 0x02, 2);
BOOT_FIELD(screen_info, orig_video_page, 0x04, 2);
BOOT_FIELD(screen_info, orig_video_mode, 0x06, 1);
BOOT_FIELD(screen_info, orig_video_cols, 0x07, 1);
BOOT_FIELD(screen_info, flags, 0x08, 1);
BOOT_FIELD(screen_info, unused2, 0x09, 1);
BOOT_FIELD(screen_info, orig_video_ega_bx, 0x0a, 2);
BOOT_FIELD(screen_info, unused3, 0x0c, 2);
BOOT_FIELD(screen_info, orig_video_lines, 0x0e, 1);
BOOT_FIELD(screen_info, orig_video_isVGA, 0x0f, 1);
BOOT_FIELD(screen_info, orig_video_points, 0x10, 2);
BOOT_FIELD(screen_info, lfb_width, 0x12, 2);
BOOT_FIELD(screen_info, lfb_height, 0x14, 2);
BOOT_FIELD(screen_info, lfb_depth, 0x16, 2);
BOOT_FIELD(screen_info, lfb_base, 0x18, 4);
BOOT_FIELD(screen_info, lfb_size, 0x1c, 4);
BOOT_FIELD(screen_info, cl_magic, 0x20, 2);
BOOT_FIELD(screen_info, cl_offset, 0x22, 2);
BOOT_FIELD(screen_info, lfb_linelength, 0x24, 2);
BOOT_FIELD(screen_info, red_size, 0x26, 1);
BOOT_FIELD(screen_info, red_pos, 0x27, 1);
BOOT_FIELD(screen_info, green_size, 0x28, 1);
BOOT_FIELD(screen_info, green_pos, 0x29, 1);
BOOT_FIELD(screen_info, blue_size, 0x2a, 1);
BOOT_FIELD(screen_info, blue_pos, 0x2b, 1);
BOOT_FIELD(screen_info, rsvd_size, 0x2c, 1);
BOOT_FIELD(screen_info, rsvd_pos, 0x2d, 1);
BOOT_FIELD(screen_info, vesapm_seg, 0x2e, 2);
BOOT_FIELD(screen_info, vesapm_off, 0x30, 2);
BOOT_FIELD(screen_info, pages, 0x32, 2);
BOOT_FIELD(screen_info, vesa_attributes, 0x34, 2);
BOOT_FIELD(screen_info, capabilities, 0x36, 4);
BOOT_FIELD(screen_info, ext_lfb_base, 0x3a, 4);
BOOT_FIELD(screen_info, _reserved, 0x3e, 2);

// orig_video_isVGA values.
inline constexpr uint8_t VIDEO_TYPE_VGA_TEXT = 0x01;
inline constexpr uint8_t VIDEO_TYPE_VLFB = 0x23;  // VESA linear frame buffer

// boot_params.efi_info: the firmware's system table and memory map.
struct BOOT_PACKED efi_info {
    uint32_t efi_loader_signature;
    uint32_t efi_systab;
    uint32_t efi_memdesc_size;
    uint32_t efi_memdesc_version;
    uint32_t efi_memmap;
    // Total bytes of the map. Divide by efi_memdesc_size for the number of descriptors, and step
    // by that size too, since firmware may use longer descriptors than the reader's own struct:
    // 4800 / 48 = 100.
    uint32_t efi_memmap_size;
    uint32_t efi_systab_hi;
    uint32_t efi_memmap_hi;
};
static_assert(sizeof(efi_info) == 32);
BOOT_FIELD(efi_info, efi_loader_signature, 0x00, 4);
BOOT_FIELD(efi_info, efi_systab, 0x04, 4);
BOOT_FIELD(efi_info, efi_memdesc_size, 0x08, 4);
BOOT_FIELD(efi_info, efi_memdesc_version, 0x0c, 4);
BOOT_FIELD(efi_info, efi_memmap, 0x10, 4);
BOOT_FIELD(efi_info, efi_memmap_size, 0x14, 4);
BOOT_FIELD(efi_info, efi_systab_hi, 0x18, 4);
BOOT_FIELD(efi_info, efi_memmap_hi, 0x1c, 4);

// efi_loader_signature values, read as little-endian u32.
inline constexpr uint32_t EFI64_LOADER_SIGNATURE = 0x34364c45;  // "EL64"
inline constexpr uint32_t EFI32_LOADER_SIGNATURE = 0x32334c45;  // "EL32"

}  // namespace boot
