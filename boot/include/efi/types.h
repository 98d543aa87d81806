/*
 * Defines the vocabulary shared by the other EFI headers: status codes, GUIDs, the common table
 * header, memory descriptors and the numeric values passed to firmware services. The structures
 * here contain only fixed-width members, so a single definition serves 32-bit and 64-bit firmware
 * alike. Status constants are built by efi_error in the 64-bit form, and results from 32-bit
 * firmware have to be widened before they are compared with them.
 */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "boot/layout_check.h"

// Basic UEFI types, status values and memory constants. Status values are
// 64-bit with the error bit 63 whatever the firmware's width; the call layer
// widens 32-bit results to this form.

namespace efi {

using efi_status = uint64_t;
using char16 = uint16_t;

// Native firmware functions use the x64 UEFI calling convention.
#define EFIAPI __attribute__((ms_abi))

inline constexpr efi_status EFI_ERROR_BIT = 1ull << 63;
// efi_error(5) gives 0x8000000000000005. A 32-bit firmware reports the same error as 0x80000005,
// which would match none of the constants below unless its top bit were moved to bit 63.
constexpr efi_status efi_error(uint64_t code) { return EFI_ERROR_BIT | code; }

// Warnings are nonzero with bit 63 clear, so comparing with EFI_SUCCESS also catches them, while
// testing EFI_ERROR_BIT finds errors only.
inline constexpr efi_status EFI_SUCCESS = 0;
inline constexpr efi_status EFI_LOAD_ERROR = efi_error(1);
inline constexpr efi_status EFI_INVALID_PARAMETER = efi_error(2);
inline constexpr efi_status EFI_UNSUPPORTED = efi_error(3);
inline constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error(4);
inline constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error(5);
inline constexpr efi_status EFI_NOT_READY = efi_error(6);
inline constexpr efi_status EFI_DEVICE_ERROR = efi_error(7);
inline constexpr efi_status EFI_WRITE_PROTECTED = efi_error(8);
inline constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error(9);
inline constexpr efi_status EFI_NOT_FOUND = efi_error(14);
inline constexpr efi_status EFI_ACCESS_DENIED = efi_error(15);
inline constexpr efi_status EFI_TIMEOUT = efi_error(18);
inline constexpr efi_status EFI_ABORTED = efi_error(21);
inline constexpr efi_status EFI_SECURITY_VIOLATION = efi_error(26);

// EFI_GUID.
struct efi_guid_t {
    // Data1 to Data3 are little-endian integers in memory, while Data4 keeps the byte order of the
    // written form. Comparing all 16 bytes is therefore enough to test equality.
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(efi_guid_t) == 16);
BOOT_FIELD(efi_guid_t, Data1, 0, 4);
BOOT_FIELD(efi_guid_t, Data2, 4, 2);
BOOT_FIELD(efi_guid_t, Data3, 6, 2);
BOOT_FIELD(efi_guid_t, Data4, 8, 8);

// EFI_TABLE_HEADER.
struct efi_table_hdr_t {
    uint64_t Signature;
    uint32_t Revision;
    // Covers the whole table, header included, and is the length over which CRC32 is computed with
    // the CRC32 field itself taken as 0.
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(efi_table_hdr_t) == 24);
BOOT_FIELD(efi_table_hdr_t, Signature, 0, 8);
BOOT_FIELD(efi_table_hdr_t, Revision, 8, 4);
BOOT_FIELD(efi_table_hdr_t, HeaderSize, 12, 4);
BOOT_FIELD(efi_table_hdr_t, CRC32, 16, 4);

// "IBI SYST"
inline constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

// EFI_MEMORY_TYPE.
inline constexpr uint32_t EfiReservedMemoryType = 0;
inline constexpr uint32_t EfiLoaderCode = 1;
inline constexpr uint32_t EfiLoaderData = 2;
// Boot-services code and data become free memory after ExitBootServices, but must be left alone
// before it.
inline constexpr uint32_t EfiBootServicesCode = 3;
inline constexpr uint32_t EfiBootServicesData = 4;
inline constexpr uint32_t EfiRuntimeServicesCode = 5;
inline constexpr uint32_t EfiRuntimeServicesData = 6;
// Free memory, the type that allocations are made from.
inline constexpr uint32_t EfiConventionalMemory = 7;
inline constexpr uint32_t EfiUnusableMemory = 8;
inline constexpr uint32_t EfiACPIReclaimMemory = 9;
inline constexpr uint32_t EfiACPIMemoryNVS = 10;
inline constexpr uint32_t EfiMemoryMappedIO = 11;
inline constexpr uint32_t EfiMemoryMappedIOPortSpace = 12;
inline constexpr uint32_t EfiPalCode = 13;
inline constexpr uint32_t EfiPersistentMemory = 14;
inline constexpr uint32_t EfiUnacceptedMemoryType = 15;

// EFI_ALLOCATE_TYPE.
inline constexpr uint32_t AllocateAnyPages = 0;
// The address passed in is an upper limit for the allocation; with AllocateAddress it is the exact
// start, and with AllocateAnyPages it is ignored.
inline constexpr uint32_t AllocateMaxAddress = 1;
inline constexpr uint32_t AllocateAddress = 2;

// EFI_TIMER_DELAY.
inline constexpr uint32_t TimerCancel = 0;
inline constexpr uint32_t TimerPeriodic = 1;
inline constexpr uint32_t TimerRelative = 2;

inline constexpr uint32_t EVT_TIMER = 0x80000000u;

// The unit of page counts in AllocatePages and in memory descriptors, fixed at 4 KiB: 0x2001 bytes
// need 3 pages.
inline constexpr uint64_t EFI_PAGE_SIZE = 0x1000;

// Memory attribute bits (EFI_MEMORY_DESCRIPTOR.Attribute).
inline constexpr uint64_t EFI_MEMORY_WB = 0x8;
inline constexpr uint64_t EFI_MEMORY_XP = 0x4000;
inline constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
// Like EFI_MEMORY_XP, a restriction: setting the bit takes write access away, and clearing it
// gives it back.
inline constexpr uint64_t EFI_MEMORY_RO = 0x20000;
inline constexpr uint64_t EFI_MEMORY_SP = 0x40000;

// GCD memory type of system memory (PI DXE services).
inline constexpr uint32_t EfiGcdMemoryTypeSystemMemory = 2;

// Variable attributes.
inline constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;

// Device path node types and subtypes.
inline constexpr uint8_t EFI_DEV_MEDIA = 4;
inline constexpr uint8_t EFI_DEV_MEDIA_VENDOR = 3;
inline constexpr uint8_t EFI_DEV_MEDIA_FILE = 4;

// EFI_FILE_PROTOCOL.Open mode.
inline constexpr uint64_t EFI_FILE_MODE_READ = 1;

// EFI_GRAPHICS_PIXEL_FORMAT.
inline constexpr uint32_t PixelRedGreenBlueReserved8BitPerColor = 0;
// Blue is the lowest byte in memory, so a pixel read as a little-endian u32 is 0x00RRGGBB.
inline constexpr uint32_t PixelBlueGreenRedReserved8BitPerColor = 1;
inline constexpr uint32_t PixelBitMask = 2;
// No directly accessible frame buffer exists in this mode, so the pixels cannot be written through
// memory.
inline constexpr uint32_t PixelBltOnly = 3;

// EFI_TCG2_EVENT_LOG_FORMAT.
inline constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

// EFI_MEMORY_DESCRIPTOR (fixed-width members: one layout for both forms).
// Firmware may report a larger stride than its size.
struct efi_memory_desc_t {
    uint32_t Type;
    uint32_t Pad;
    uint64_t PhysicalStart;
    uint64_t VirtualStart;
    // The range ends, exclusively, at PhysicalStart + NumberOfPages * EFI_PAGE_SIZE: 0x10 pages
    // from 0x100000 end at 0x110000.
    uint64_t NumberOfPages;
    uint64_t Attribute;
};
// Not the step for walking a map: with a reported stride of 48, entry 2 is at byte 96 rather than
// 80.
static_assert(sizeof(efi_memory_desc_t) == 40);
BOOT_FIELD(efi_memory_desc_t, Type, 0, 4);
BOOT_FIELD(efi_memory_desc_t, PhysicalStart, 8, 8);
BOOT_FIELD(efi_memory_desc_t, VirtualStart, 0x10, 8);
BOOT_FIELD(efi_memory_desc_t, NumberOfPages, 0x18, 8);
BOOT_FIELD(efi_memory_desc_t, Attribute, 0x20, 8);

// EFI_INPUT_KEY.
struct efi_input_key_t {
    // Set for keys without a character, such as the arrows, where UnicodeChar is 0; for printable
    // keys it is the other way round.
    uint16_t ScanCode;
    char16 UnicodeChar;
};
static_assert(sizeof(efi_input_key_t) == 4);
BOOT_FIELD(efi_input_key_t, ScanCode, 0, 2);
BOOT_FIELD(efi_input_key_t, UnicodeChar, 2, 2);

}  // namespace efi
