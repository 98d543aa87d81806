/*
 * Fixes the byte layout of the 4096-byte block through which a boot loader and the setup stage
 * pass machine state to later boot code. The block embeds records from the neighbouring headers at
 * set offsets, with padding arrays holding the gaps open, and compile-time checks pin the place
 * and width of each member of the block. Code reaches the live block through one global address,
 * which must be set before the accessor's result is dereferenced.
 */
#pragma once
#include <stdint.h>

#include "boot/compiler.h"
#include "boot/e820.h"
#include "boot/edd.h"
#include "boot/layout_check.h"
#include "boot/screen_info.h"
#include "boot/setup_header.h"

namespace boot {

struct BOOT_PACKED sys_desc_table {
    uint16_t length;
    uint8_t table[14];
};
static_assert(sizeof(sys_desc_table) == 16);

struct BOOT_PACKED olpc_ofw_header {
    uint32_t ofw_magic;
    uint32_t ofw_version;
    uint32_t cif_handler;
    uint32_t irq_desc_table;
};
static_assert(sizeof(olpc_ofw_header) == 16);

// The 4096-byte boot parameter block.
struct BOOT_PACKED boot_params {
    // The struct keyword is needed because the member carries the name of its type.
    struct screen_info screen_info;
    uint8_t apm_bios_info[20];
    uint8_t _pad2[4];
    uint64_t tboot_addr;
    struct ist_info ist_info;
    uint64_t acpi_rsdp_addr;
    uint8_t _pad3[8];
    uint8_t hd0_info[16];
    uint8_t hd1_info[16];
    struct sys_desc_table sys_desc_table;
    struct olpc_ofw_header olpc_ofw_header;
    // These three hold the upper 32 bits of hdr.ramdisk_image, hdr.ramdisk_size and
    // hdr.cmd_line_ptr; a value is complete only with both halves.
    uint32_t ext_ramdisk_image;
    uint32_t ext_ramdisk_size;
    uint32_t ext_cmd_line_ptr;
    uint8_t _pad4[112];
    uint32_t cc_blob_address;
    uint8_t edid_info[128];
    struct efi_info efi_info;
    uint32_t alt_mem_k;
    uint32_t scratch;
    uint8_t e820_entries;
    uint8_t eddbuf_entries;
    uint8_t edd_mbr_sig_buf_entries;
    uint8_t kbd_status;
    uint8_t secure_boot;
    uint8_t _pad5[2];
    // A non-zero value here means the loader did not clear the block, so fields it did not set may
    // hold stray bytes.
    uint8_t sentinel;
    uint8_t _pad6[1];
    // Sits at the odd offset 0x1f1, as in the image file, so only packing keeps it here; it ends
    // at 0x1f1 + 123 = 0x26c.
    struct setup_header hdr;
    uint8_t _pad7[36];
    uint32_t edd_mbr_sig_buffer[EDD_MBR_SIG_MAX];
    struct boot_e820_entry e820_table[E820_TABLE_CAPACITY];
    uint8_t _pad8[48];
    // Six 82-byte records take 492 bytes: 0xd00 + 0x1ec = 0xeec, and the 276 padding bytes after
    // them end the block at 0x1000.
    struct edd_info eddbuf[EDD_MAX_ENTRIES];
    uint8_t _pad9[276];
};
static_assert(sizeof(boot_params) == 4096);
BOOT_FIELD(boot_params, screen_info, 0x000, 64);
BOOT_FIELD(boot_params, apm_bios_info, 0x040, 20);
BOOT_FIELD(boot_params, _pad2, 0x054, 4);
BOOT_FIELD(boot_params, tboot_addr, 0x058, 8);
BOOT_FIELD(boot_params, ist_info, 0x060, 16);
BOOT_FIELD(boot_params, acpi_rsdp_addr, 0x070, 8);
BOOT_FIELD(boot_params, _pad3, 0x078, 8);
BOOT_FIELD(boot_params, hd0_info, 0x080, 16);
BOOT_FIELD(boot_params, hd1_info, 0x090, 16);
BOOT_FIELD(boot_params, sys_desc_table, 0x0a0, 16);
BOOT_FIELD(boot_params, olpc_ofw_header, 0x0b0, 16);
BOOT_FIELD(boot_params, ext_ramdisk_image, 0x0c0, 4);
BOOT_FIELD(boot_params, ext_ramdisk_size, 0x0c4, 4);
BOOT_FIELD(boot_params, ext_cmd_line_ptr, 0x0c8, 4);
BOOT_FIELD(boot_params, _pad4, 0x0cc, 112);
BOOT_FIELD(boot_params, cc_blob_address, 0x13c, 4);
BOOT_FIELD(boot_params, edid_info, 0x140, 128);
BOOT_FIELD(boot_params, efi_info, 0x1c0, 32);
BOOT_FIELD(boot_params, alt_mem_k, 0x1e0, 4);
BOOT_FIELD(boot_params, scratch, 0x1e4, 4);
BOOT_FIELD(boot_params, e820_entries, 0x1e8, 1);
BOOT_FIELD(boot_params, eddbuf_entries, 0x1e9, 1);
BOOT_FIELD(boot_params, edd_mbr_sig_buf_entries, 0x1ea, 1);
BOOT_FIELD(boot_params, kbd_status, 0x1eb, 1);
BOOT_FIELD(boot_params, secure_boot, 0x1ec, 1);
BOOT_FIELD(boot_params, _pad5, 0x1ed, 2);
BOOT_FIELD(boot_params, sentinel, 0x1ef, 1);
BOOT_FIELD(boot_params, _pad6, 0x1f0, 1);
BOOT_FIELD(boot_params, hdr, 0x1f1, 123);
BOOT_FIELD(boot_params, _pad7, 0x26c, 36);
BOOT_FIELD(boot_params, edd_mbr_sig_buffer, 0x290, 64);
BOOT_FIELD(boot_params, e820_table, 0x2d0, 2560);
BOOT_FIELD(boot_params, _pad8, 0xcd0, 48);
BOOT_FIELD(boot_params, eddbuf, 0xd00, 492);
BOOT_FIELD(boot_params, _pad9, 0xeec, 276);

// Values of boot_params.secure_boot.
enum efi_secureboot_mode : uint8_t {
    // Zero, so a cleared block reads as unset.
    efi_secureboot_mode_unset = 0,
    efi_secureboot_mode_unknown = 1,
    efi_secureboot_mode_disabled = 2,
    efi_secureboot_mode_enabled = 3,
};

// One field that survives when a loader hands over an uncleared block.
struct boot_params_to_save {
    uint32_t start;
    uint32_t len;
};

inline constexpr unsigned BOOT_PARAMS_KEEP_COUNT = 20;
extern const boot_params_to_save boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT];

// Address of the boot_params in use; 0 at entry. In initialised data: the
// head code and the paging switch write it before .bss is cleared.
extern uint64_t boot_params_ptr;

// Yields null while boot_params_ptr is still 0, and does not check for it.
inline boot_params* current_boot_params() { return reinterpret_cast<boot_params*>(boot_params_ptr); }

}  // namespace boot
