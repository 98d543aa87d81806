/*
 * Mirrors, byte for byte, of the UEFI protocol structures the stub reads or calls, with the
 * constants that go with them. Each structure has a 64-bit and a 32-bit form, and code has to pick
 * the one that matches the firmware's width, since the same member lies at different offsets in
 * the two. In the 64-bit text protocols the services to call are typed function pointers, while
 * the 32-bit forms hold bare addresses. PCI I/O has no structure here and is reached by slot
 * number and byte offset instead. The assertions stop the build when an edit moves a checked
 * member.
 */
#pragma once
#include "efi/types.h"

// Protocols the stub opens, in both layouts (see efi/tables.h).

namespace efi {

// EFI_LOADED_IMAGE_PROTOCOL, 64-bit.
struct efi_loaded_image_64_t {
    uint32_t Revision;
    // Spells out the hole after the 4-byte Revision, since ParentHandle needs 8-byte alignment and
    // so starts at 0x08.
    uint32_t Pad;
    uint64_t ParentHandle;
    uint64_t SystemTable;
    uint64_t DeviceHandle;
    uint64_t FilePath;
    uint64_t Reserved;
    // A size in bytes, not characters: a UTF-16 option string of 10 units gives 20.
    uint32_t LoadOptionsSize;
    uint32_t Pad2;
    uint64_t LoadOptions;
    uint64_t ImageBase;
    uint64_t ImageSize;
    uint32_t ImageCodeType;
    uint32_t ImageDataType;
    uint64_t Unload;
};
static_assert(sizeof(efi_loaded_image_64_t) == 0x60);
BOOT_FIELD(efi_loaded_image_64_t, SystemTable, 0x10, 8);
BOOT_FIELD(efi_loaded_image_64_t, DeviceHandle, 0x18, 8);
BOOT_FIELD(efi_loaded_image_64_t, FilePath, 0x20, 8);
BOOT_FIELD(efi_loaded_image_64_t, LoadOptionsSize, 0x30, 4);
BOOT_FIELD(efi_loaded_image_64_t, LoadOptions, 0x38, 8);
BOOT_FIELD(efi_loaded_image_64_t, ImageBase, 0x40, 8);
BOOT_FIELD(efi_loaded_image_64_t, ImageSize, 0x48, 8);
BOOT_FIELD(efi_loaded_image_64_t, ImageCodeType, 0x50, 4);
BOOT_FIELD(efi_loaded_image_64_t, Unload, 0x58, 8);

// EFI_LOADED_IMAGE_PROTOCOL, 32-bit (ImageSize keeps its 8-byte alignment).
struct efi_loaded_image_32_t {
    uint32_t Revision;
    uint32_t ParentHandle;
    uint32_t SystemTable;
    uint32_t DeviceHandle;
    uint32_t FilePath;
    uint32_t Reserved;
    uint32_t LoadOptionsSize;
    uint32_t LoadOptions;
    uint32_t ImageBase;
    // ImageBase ends at 0x24. The explicit pad puts ImageSize at 0x28 even under an ABI that
    // aligns 64-bit members to 4 bytes.
    uint32_t Pad;
    uint64_t ImageSize;
    uint32_t ImageCodeType;
    uint32_t ImageDataType;
    uint32_t Unload;
    // Unload ends at 0x3c, and this rounds the structure up to 0x40, a multiple of ImageSize's
    // 8-byte alignment.
    uint32_t Pad2;
};
static_assert(sizeof(efi_loaded_image_32_t) == 0x40);
BOOT_FIELD(efi_loaded_image_32_t, SystemTable, 0x08, 4);
BOOT_FIELD(efi_loaded_image_32_t, DeviceHandle, 0x0c, 4);
BOOT_FIELD(efi_loaded_image_32_t, FilePath, 0x10, 4);
BOOT_FIELD(efi_loaded_image_32_t, LoadOptionsSize, 0x18, 4);
BOOT_FIELD(efi_loaded_image_32_t, LoadOptions, 0x1c, 4);
BOOT_FIELD(efi_loaded_image_32_t, ImageBase, 0x20, 4);
BOOT_FIELD(efi_loaded_image_32_t, ImageSize, 0x28, 8);
BOOT_FIELD(efi_loaded_image_32_t, ImageCodeType, 0x30, 4);
BOOT_FIELD(efi_loaded_image_32_t, Unload, 0x38, 4);

// EFI_SIMPLE_TEXT_INPUT_PROTOCOL, 64-bit and 32-bit.
struct efi_simple_text_input_protocol_64_t {
    uint64_t Reset;
    efi_status(EFIAPI* ReadKeyStroke)(efi_simple_text_input_protocol_64_t* self, efi_input_key_t* key);
    // An event handle rather than a function, in a form that WaitForEvent accepts.
    uint64_t WaitForKey;
};
static_assert(sizeof(efi_simple_text_input_protocol_64_t) == 0x18);
BOOT_FIELD(efi_simple_text_input_protocol_64_t, ReadKeyStroke, 0x08, 8);
BOOT_FIELD(efi_simple_text_input_protocol_64_t, WaitForKey, 0x10, 8);

struct efi_simple_text_input_protocol_32_t {
    uint32_t Reset;
    uint32_t ReadKeyStroke;
    uint32_t WaitForKey;
};
static_assert(sizeof(efi_simple_text_input_protocol_32_t) == 0x0c);
BOOT_FIELD(efi_simple_text_input_protocol_32_t, ReadKeyStroke, 0x04, 4);
BOOT_FIELD(efi_simple_text_input_protocol_32_t, WaitForKey, 0x08, 4);

// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, 64-bit and 32-bit.
struct efi_simple_text_output_protocol_64_t {
    uint64_t Reset;
    efi_status(EFIAPI* OutputString)(efi_simple_text_output_protocol_64_t* self, const char16* string);
    uint64_t TestString;
    uint64_t QueryMode;
    uint64_t SetMode;
    uint64_t SetAttribute;
    uint64_t ClearScreen;
    uint64_t SetCursorPosition;
    uint64_t EnableCursor;
    // Points to data, not to a service. Nine 8-byte slots precede it, hence 9 * 8 = 0x48; the
    // 32-bit form has 9 * 4 = 0x24.
    uint64_t Mode;
};
static_assert(sizeof(efi_simple_text_output_protocol_64_t) == 0x50);
BOOT_FIELD(efi_simple_text_output_protocol_64_t, OutputString, 0x08, 8);
BOOT_FIELD(efi_simple_text_output_protocol_64_t, Mode, 0x48, 8);

struct efi_simple_text_output_protocol_32_t {
    uint32_t Reset;
    uint32_t OutputString;
    uint32_t TestString;
    uint32_t QueryMode;
    uint32_t SetMode;
    uint32_t SetAttribute;
    uint32_t ClearScreen;
    uint32_t SetCursorPosition;
    uint32_t EnableCursor;
    uint32_t Mode;
};
static_assert(sizeof(efi_simple_text_output_protocol_32_t) == 0x28);
BOOT_FIELD(efi_simple_text_output_protocol_32_t, OutputString, 0x04, 4);
BOOT_FIELD(efi_simple_text_output_protocol_32_t, Mode, 0x24, 4);

// EFI_LOAD_OPTION attribute bits.
inline constexpr uint32_t LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr uint32_t LOAD_OPTION_FORCE_RECONNECT = 0x00000002;
inline constexpr uint32_t LOAD_OPTION_HIDDEN = 0x00000008;
// A five-bit field (bits 8 to 12), unlike the single flags above: mask with it, then compare the
// result.
inline constexpr uint32_t LOAD_OPTION_CATEGORY = 0x00001f00;

// EFI_PCI_IO_PROTOCOL: member slots (8 bytes natively, 4 bytes on 32-bit
// firmware), RomSize (UINT64) and RomImage after the 18 member pointers,
// and the access width used here.
inline constexpr unsigned PCI_IO_PCI_READ = 6;
// A slot becomes an offset by multiplying with the pointer width: 7 gives 0x38 natively and 0x1c
// on 32-bit firmware.
inline constexpr unsigned PCI_IO_PCI_WRITE = 7;
inline constexpr unsigned PCI_IO_GET_LOCATION = 14;
inline constexpr uint64_t PCI_IO_ROM_SIZE_64 = 0x90;
inline constexpr uint64_t PCI_IO_ROM_IMAGE_64 = 0x98;
// 18 * 4 = 0x48 is already a multiple of 8, so no padding comes before RomSize. RomImage still
// follows 8 bytes later, because RomSize is a UINT64 in both layouts.
inline constexpr uint64_t PCI_IO_ROM_SIZE_32 = 0x48;
inline constexpr uint64_t PCI_IO_ROM_IMAGE_32 = 0x50;
inline constexpr uint32_t EfiPciIoWidthUint16 = 1;

// PCI configuration registers read and written through it, and their bits.
inline constexpr uint32_t PCI_VENDOR_ID = 0x00;
inline constexpr uint32_t PCI_DEVICE_ID = 0x02;
inline constexpr uint32_t PCI_COMMAND = 0x04;
// A 16-bit read here returns the base class in the high byte and the subclass in the low byte,
// which is the form of the PCI_CLASS_* values below.
inline constexpr uint32_t PCI_CLASS_DEVICE = 0x0a;
inline constexpr uint16_t PCI_COMMAND_MASTER = 0x4;
inline constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

// Device-path node header (EFI_DEVICE_PATH_PROTOCOL).
struct efi_generic_dev_path {
    uint8_t type;
    uint8_t sub_type;
    // Counts the 4-byte header too, so the next node starts at this node's address plus length. A
    // walk must reject values below 4, or it would stall or land inside the header.
    uint16_t length;
};
static_assert(sizeof(efi_generic_dev_path) == 4);
inline constexpr uint8_t EFI_DEV_END_PATH = 0x7f;
// Only together with type 0x7f does this subtype end the whole path.
inline constexpr uint8_t EFI_DEV_END_ENTIRE = 0xff;

}  // namespace efi
