#pragma once
#include <stdint.h>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "efi/types.h"

// The initial RAM disk: from a LoadFile2 provider on the initrd media
// device path, or else from the "initrd=" files of the load options, then
// published as a configuration table {base, size}.

namespace efi {

// The initial RAM disk's location, published as a configuration table.
struct movra_efi_initrd {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(movra_efi_initrd) == 16);

// Media device path node of a vendor.
struct efi_vendor_dev_path {
    efi_generic_dev_path header;
    efi_guid_t vendor_guid;
};
static_assert(sizeof(efi_vendor_dev_path) == 20);

// The vendor media node of the initrd provider and the end node.
struct initrd_device_path {
    efi_vendor_dev_path vendor;
    efi_generic_dev_path end;
};
static_assert(sizeof(initrd_device_path) == 24);
BOOT_FIELD(initrd_device_path, end, 20, 4);
extern const initrd_device_path initrd_media_device_path;

// EFI_FILE_INFO with room for a name of 255 units and its NUL.
inline constexpr uint64_t initrd_name_units = 256;
struct efi_file_info_record {
    uint64_t size;
    uint64_t file_size;
    uint64_t physical_size;
    uint8_t times[48];
    uint64_t attribute;
    char16 file_name[initrd_name_units];
};
static_assert(sizeof(efi_file_info_record) == 592);
BOOT_FIELD(efi_file_info_record, file_size, 8, 8);
BOOT_FIELD(efi_file_info_record, file_name, 80, 512);

// Bytes per Read call unless "efi=nochunk".
inline constexpr uint64_t initrd_read_chunk = 0x100000;

// The firmware's EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, located once.
extern uint64_t devpath_from_text;

// Reads the files named after `option` (length in bytes) in the load
// options of the loaded image and concatenates them in pages below the
// limits. EFI_NOT_READY when there is nothing (address 0).
[[nodiscard]] efi_status load_files_from_cmdline_option(uint64_t loaded_image, const char16* option,
                                                        uint64_t option_bytes, uint64_t soft_limit, uint64_t hard_limit,
                                                        uint64_t* address, uint64_t* size);

// Loads the initial RAM disk and publishes it; success without one leaves
// *initrd untouched. Prints its own failure message.
[[nodiscard]] efi_status load_initial_ramdisk(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                                              const movra_efi_initrd** initrd);

}  // namespace efi
