/*
 * Lays out the BIOS drive data that travels in the boot parameter block. The raw reply of the
 * extended drive query is nested in a per-drive record that adds the older geometry limits, and
 * arrays of fixed capacity in boot_params hold the records and the disk signatures. A separate
 * record keeps the results of another BIOS call. The structures are packed and checked because
 * their bytes are an exchange format.
 */
#pragma once
#include <stdint.h>

#include "boot/compiler.h"
#include "boot/layout_check.h"

namespace boot {

// INT 13h AH=48h drive parameters.
struct BOOT_PACKED edd_device_params {
    uint16_t length;
    uint16_t info_flags;
    uint32_t num_default_cylinders;
    uint32_t num_default_heads;
    uint32_t sectors_per_track;
    uint64_t number_of_sectors;
    uint16_t bytes_per_sector;
    // Starts at offset 26, which is not a multiple of 4; without packing it would move to 28 and
    // shift the rest.
    uint32_t dpte_ptr;
    uint16_t key;
    uint8_t device_path_info_length;
    uint8_t reserved2;
    uint16_t reserved3;
    uint8_t host_bus_type[4];
    uint8_t interface_type[8];
    uint8_t interface_path[8];
    uint8_t device_path[16];
    uint8_t reserved4;
    uint8_t checksum;
};
static_assert(sizeof(edd_device_params) == 74);
BOOT_FIELD(edd_device_params, length, 0, 2);
BOOT_FIELD(edd_device_params, info_flags, 2, 2);
BOOT_FIELD(edd_device_params, num_default_cylinders, 4, 4);
BOOT_FIELD(edd_device_params, num_default_heads, 8, 4);
BOOT_FIELD(edd_device_params, sectors_per_track, 12, 4);
BOOT_FIELD(edd_device_params, number_of_sectors, 16, 8);
BOOT_FIELD(edd_device_params, bytes_per_sector, 24, 2);
BOOT_FIELD(edd_device_params, dpte_ptr, 26, 4);
BOOT_FIELD(edd_device_params, key, 30, 2);
BOOT_FIELD(edd_device_params, device_path_info_length, 32, 1);
BOOT_FIELD(edd_device_params, reserved2, 33, 1);
BOOT_FIELD(edd_device_params, reserved3, 34, 2);
BOOT_FIELD(edd_device_params, host_bus_type, 36, 4);
BOOT_FIELD(edd_device_params, interface_type, 40, 8);
BOOT_FIELD(edd_device_params, interface_path, 48, 8);
BOOT_FIELD(edd_device_params, device_path, 56, 16);
BOOT_FIELD(edd_device_params, reserved4, 72, 1);
BOOT_FIELD(edd_device_params, checksum, 73, 1);

// One BIOS drive as the setup stage records it.
struct BOOT_PACKED edd_info {
    uint8_t device;
    uint8_t version;
    uint16_t interface_support;
    uint16_t legacy_max_cylinder;
    uint8_t legacy_max_head;
    uint8_t legacy_sectors_per_track;
    edd_device_params params;
};
// Packing leaves no tail padding, so entry i of an array starts at 82 * i; entry 2 is at 164.
static_assert(sizeof(edd_info) == 82);
BOOT_FIELD(edd_info, device, 0, 1);
BOOT_FIELD(edd_info, version, 1, 1);
BOOT_FIELD(edd_info, interface_support, 2, 2);
BOOT_FIELD(edd_info, legacy_max_cylinder, 4, 2);
BOOT_FIELD(edd_info, legacy_max_head, 6, 1);
BOOT_FIELD(edd_info, legacy_sectors_per_track, 7, 1);
BOOT_FIELD(edd_info, params, 8, 74);

inline constexpr unsigned EDD_MAX_ENTRIES = 6;
// Signatures have their own limit and their own count in boot_params, with room for more drives
// than there are edd_info records.
inline constexpr unsigned EDD_MBR_SIG_MAX = 16;
// Byte 440 of the disk's first sector, where the four-byte signature begins.
inline constexpr uint16_t EDD_MBR_SIG_OFFSET = 0x1b8;

// INT 15h AX=E980h results.
struct BOOT_PACKED ist_info {
    uint32_t signature;
    uint32_t command;
    uint32_t event;
    uint32_t perf_level;
};
static_assert(sizeof(ist_info) == 16);
BOOT_FIELD(ist_info, signature, 0, 4);
BOOT_FIELD(ist_info, command, 4, 4);
BOOT_FIELD(ist_info, event, 8, 4);
BOOT_FIELD(ist_info, perf_level, 12, 4);

}  // namespace boot
