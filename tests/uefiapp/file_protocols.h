/*
 * Gives the firmware's volume and file interfaces a C++ form: a protocol GUID and tables of
 * function pointers at fixed offsets. A caller finds the volume by the GUID, gets its root
 * directory from OpenVolume, opens a file from that root and closes both handles when done.
 */
#pragma once
#include "efi/types.h"

// The file-access protocols the test application reads kernel-image with
// (64-bit layouts only: the application is built for x64 firmware).

namespace uefiapp {

using efi::char16;
using efi::efi_guid_t;
using efi::efi_status;

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
inline constexpr efi_guid_t SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

inline constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

// EFI_FILE_PROTOCOL, 64-bit.
struct efi_file_protocol_64_t {
    uint64_t Revision;
    efi_status(EFIAPI* Open)(efi_file_protocol_64_t* self, efi_file_protocol_64_t** file, const char16* name,
                             uint64_t mode, uint64_t attributes);
    efi_status(EFIAPI* Close)(efi_file_protocol_64_t* self);
    // Members declared as plain integers only hold a slot's place: without this one Read would
    // move from 0x20 to 0x18.
    uint64_t Delete;
    // *size is the buffer's capacity going in and the bytes read coming out; success with 0 means
    // end of file.
    efi_status(EFIAPI* Read)(efi_file_protocol_64_t* self, uint64_t* size, void* buffer);
    uint64_t Write;
    efi_status(EFIAPI* GetPosition)(efi_file_protocol_64_t* self, uint64_t* position);
    // Position ~0 means end of file, so a GetPosition after it yields the file's size.
    efi_status(EFIAPI* SetPosition)(efi_file_protocol_64_t* self, uint64_t position);
    uint64_t GetInfo;
    uint64_t SetInfo;
    uint64_t Flush;
};
static_assert(sizeof(efi_file_protocol_64_t) == 0x58);
BOOT_FIELD(efi_file_protocol_64_t, Open, 0x08, 8);
BOOT_FIELD(efi_file_protocol_64_t, Close, 0x10, 8);
BOOT_FIELD(efi_file_protocol_64_t, Read, 0x20, 8);
BOOT_FIELD(efi_file_protocol_64_t, GetPosition, 0x30, 8);
BOOT_FIELD(efi_file_protocol_64_t, SetPosition, 0x38, 8);

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, 64-bit.
struct efi_simple_file_system_protocol_64_t {
    uint64_t Revision;
    efi_status(EFIAPI* OpenVolume)(efi_simple_file_system_protocol_64_t* self, efi_file_protocol_64_t** root);
};
static_assert(sizeof(efi_simple_file_system_protocol_64_t) == 0x10);
BOOT_FIELD(efi_simple_file_system_protocol_64_t, OpenVolume, 0x08, 8);

}  // namespace uefiapp
