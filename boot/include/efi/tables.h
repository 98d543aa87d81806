/*
 * Describes the tables through which the stub reaches the firmware, as plain memory layouts with
 * compile-time checks. The system table is the root: it leads to the consoles, the boot services,
 * the runtime services and the array of configuration tables. Code must know the firmware's width
 * before it reads past the common 24-byte header, because from there on the two layouts differ.
 * Services typed as function pointers in the 64-bit form can be called directly; a 32-bit slot is
 * only a number that has to go through a separate call path. Boot services are usable only until
 * ExitBootServices succeeds.
 */
#pragma once
#include "efi/types.h"

// System table, boot services, runtime services and configuration table in
// both layouts: *_64_t as 64-bit firmware lays them out (8-byte pointers and
// UINTN, ms_abi function pointers), *_32_t as 32-bit firmware does (every
// pointer and UINTN a u32 holding a 32-bit address). Services the stub does
// not call are kept as opaque slots so that the offsets stay right.

namespace efi {

// Declared by name only. The system table keeps ConIn and ConOut as integers, so code that follows
// them needs the full definitions from efi/protocols.h.
struct efi_simple_text_input_protocol_64_t;
struct efi_simple_text_output_protocol_64_t;

// EFI_BOOT_SERVICES, 64-bit.
struct efi_boot_services_64_t {
    // Takes 0x18 bytes in both layouts, so slot n (from 0) lies at 0x18 + 8n here and at 0x18 + 4n
    // in the 32-bit table.
    efi_table_hdr_t Hdr;
    uint64_t RaiseTPL;
    uint64_t RestoreTPL;
    // memory works both ways: with AllocateMaxAddress or AllocateAddress it carries the limit or
    // the wanted address in, and on success it holds the address of the allocated range. pages
    // counts 4 KiB units, not bytes.
    efi_status(EFIAPI* AllocatePages)(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* memory);
    efi_status(EFIAPI* FreePages)(uint64_t memory, uint64_t pages);
    // map_size holds the buffer's size on entry and the map's size on return; with
    // EFI_BUFFER_TOO_SMALL it tells the size needed. Allocating that buffer can itself add
    // entries, so callers need some slack or a retry. descriptor_size is the stride to walk the
    // map with, and map_key is what ExitBootServices wants.
    efi_status(EFIAPI* GetMemoryMap)(uint64_t* map_size, void* map, uint64_t* map_key, uint64_t* descriptor_size,
                                     uint32_t* descriptor_version);
    efi_status(EFIAPI* AllocatePool)(uint32_t pool_type, uint64_t size, void** buffer);
    efi_status(EFIAPI* FreePool)(void* buffer);
    // For a timed wait the order is CreateEvent with EVT_TIMER, SetTimer, WaitForEvent, then
    // CloseEvent to release the event.
    efi_status(EFIAPI* CreateEvent)(uint32_t type, uint64_t notify_tpl, void* notify_function, void* notify_context,
                                    void** event);
    // trigger_time is in units of 100 ns, so one second is 10,000,000. Stall below counts
    // microseconds instead.
    efi_status(EFIAPI* SetTimer)(void* event, uint32_t type, uint64_t trigger_time);
    // event is an array of number_of_events handles, and index receives the position of the one
    // that was signalled. Waiting on a key and a timer together gives a key prompt with a timeout.
    efi_status(EFIAPI* WaitForEvent)(uint64_t number_of_events, void** event, uint64_t* index);
    uint64_t SignalEvent;
    efi_status(EFIAPI* CloseEvent)(void* event);
    uint64_t CheckEvent;
    uint64_t InstallProtocolInterface;
    uint64_t ReinstallProtocolInterface;
    uint64_t UninstallProtocolInterface;
    efi_status(EFIAPI* HandleProtocol)(void* handle, const efi_guid_t* protocol, void** interface);
    // Not a service, but it takes up a slot: removing it would shift LocateHandle and everything
    // after it.
    uint64_t Reserved;
    uint64_t RegisterProtocolNotify;
    // buffer is the caller's array of handles, despite the double pointer, and buffer_size is in
    // bytes both ways. Five handles take 40 bytes here but 20 on 32-bit firmware, so the count is
    // the size divided by the firmware's handle width.
    efi_status(EFIAPI* LocateHandle)(uint32_t search_type, const efi_guid_t* protocol, void* search_key,
                                     uint64_t* buffer_size, void** buffer);
    // device_path is updated as well as read: on success it points at the part of the path that
    // the found device did not match. Pass a copy if the original pointer is still needed.
    efi_status(EFIAPI* LocateDevicePath)(const efi_guid_t* protocol, void** device_path, void** device);
    // The firmware records the table's address, not its contents, so the memory must outlive the
    // call. A null table removes the entry for guid.
    efi_status(EFIAPI* InstallConfigurationTable)(const efi_guid_t* guid, void* table);
    uint64_t LoadImage;
    uint64_t StartImage;
    efi_status(EFIAPI* Exit)(void* image_handle, efi_status exit_status, uint64_t exit_data_size, char16* exit_data);
    uint64_t UnloadImage;
    // map_key must come from the latest GetMemoryMap call. If the map has changed since, the call
    // fails and the map has to be fetched again before another try.
    efi_status(EFIAPI* ExitBootServices)(void* image_handle, uint64_t map_key);
    uint64_t GetNextMonotonicCount;
    efi_status(EFIAPI* Stall)(uint64_t microseconds);
    uint64_t SetWatchdogTimer;
    uint64_t ConnectController;
    // A null driver means every driver managing the controller, and a null child means all of its
    // children.
    efi_status(EFIAPI* DisconnectController)(void* controller, void* driver, void* child);
    uint64_t OpenProtocol;
    uint64_t CloseProtocol;
    uint64_t OpenProtocolInformation;
    uint64_t ProtocolsPerHandle;
    uint64_t LocateHandleBuffer;
    // Returns the first instance found, without its handle; LocateHandle is the way to see every
    // instance.
    efi_status(EFIAPI* LocateProtocol)(const efi_guid_t* protocol, void* registration, void** interface);
    uint64_t InstallMultipleProtocolInterfaces;
    uint64_t UninstallMultipleProtocolInterfaces;
    uint64_t CalculateCrc32;
    uint64_t CopyMem;
    uint64_t SetMem;
    uint64_t CreateEventEx;
};
// 0x18 for the header plus 44 slots of 8 bytes. A slot added or dropped breaks this sum, and the
// offset checks below help to show where.
static_assert(sizeof(efi_boot_services_64_t) == 0x178);
BOOT_FIELD(efi_boot_services_64_t, AllocatePages, 0x28, 8);
BOOT_FIELD(efi_boot_services_64_t, FreePages, 0x30, 8);
BOOT_FIELD(efi_boot_services_64_t, GetMemoryMap, 0x38, 8);
BOOT_FIELD(efi_boot_services_64_t, AllocatePool, 0x40, 8);
BOOT_FIELD(efi_boot_services_64_t, FreePool, 0x48, 8);
BOOT_FIELD(efi_boot_services_64_t, CreateEvent, 0x50, 8);
BOOT_FIELD(efi_boot_services_64_t, SetTimer, 0x58, 8);
BOOT_FIELD(efi_boot_services_64_t, WaitForEvent, 0x60, 8);
BOOT_FIELD(efi_boot_services_64_t, CloseEvent, 0x70, 8);
BOOT_FIELD(efi_boot_services_64_t, HandleProtocol, 0x98, 8);
BOOT_FIELD(efi_boot_services_64_t, LocateHandle, 0xb0, 8);
BOOT_FIELD(efi_boot_services_64_t, LocateDevicePath, 0xb8, 8);
BOOT_FIELD(efi_boot_services_64_t, InstallConfigurationTable, 0xc0, 8);
BOOT_FIELD(efi_boot_services_64_t, Exit, 0xd8, 8);
BOOT_FIELD(efi_boot_services_64_t, ExitBootServices, 0xe8, 8);
BOOT_FIELD(efi_boot_services_64_t, Stall, 0xf8, 8);
BOOT_FIELD(efi_boot_services_64_t, DisconnectController, 0x110, 8);
// Slot 37: 0x18 + 37 * 8 = 0x140. The 32-bit table has it at 0x18 + 37 * 4 = 0xac.
BOOT_FIELD(efi_boot_services_64_t, LocateProtocol, 0x140, 8);

// EFI_BOOT_SERVICES, 32-bit: each member a 32-bit function address.
struct efi_boot_services_32_t {
    efi_table_hdr_t Hdr;
    uint32_t RaiseTPL;
    uint32_t RestoreTPL;
    // The arguments differ in width too: UINTN and pointers are 32 bits for this firmware, while
    // addresses of type EFI_PHYSICAL_ADDRESS stay 64 bits.
    uint32_t AllocatePages;
    uint32_t FreePages;
    uint32_t GetMemoryMap;
    uint32_t AllocatePool;
    uint32_t FreePool;
    uint32_t CreateEvent;
    uint32_t SetTimer;
    uint32_t WaitForEvent;
    uint32_t SignalEvent;
    uint32_t CloseEvent;
    uint32_t CheckEvent;
    uint32_t InstallProtocolInterface;
    uint32_t ReinstallProtocolInterface;
    uint32_t UninstallProtocolInterface;
    uint32_t HandleProtocol;
    uint32_t Reserved;
    uint32_t RegisterProtocolNotify;
    uint32_t LocateHandle;
    uint32_t LocateDevicePath;
    uint32_t InstallConfigurationTable;
    uint32_t LoadImage;
    uint32_t StartImage;
    uint32_t Exit;
    uint32_t UnloadImage;
    uint32_t ExitBootServices;
    uint32_t GetNextMonotonicCount;
    uint32_t Stall;
    uint32_t SetWatchdogTimer;
    uint32_t ConnectController;
    uint32_t DisconnectController;
    uint32_t OpenProtocol;
    uint32_t CloseProtocol;
    uint32_t OpenProtocolInformation;
    uint32_t ProtocolsPerHandle;
    uint32_t LocateHandleBuffer;
    uint32_t LocateProtocol;
    uint32_t InstallMultipleProtocolInterfaces;
    uint32_t UninstallMultipleProtocolInterfaces;
    uint32_t CalculateCrc32;
    uint32_t CopyMem;
    uint32_t SetMem;
    uint32_t CreateEventEx;
};
// The same 44 slots at 4 bytes each: 0x18 + 0xb0 = 0xc8. Both tables must list the services in the
// same order.
static_assert(sizeof(efi_boot_services_32_t) == 0xc8);
BOOT_FIELD(efi_boot_services_32_t, AllocatePages, 0x20, 4);
BOOT_FIELD(efi_boot_services_32_t, FreePages, 0x24, 4);
BOOT_FIELD(efi_boot_services_32_t, GetMemoryMap, 0x28, 4);
BOOT_FIELD(efi_boot_services_32_t, AllocatePool, 0x2c, 4);
BOOT_FIELD(efi_boot_services_32_t, FreePool, 0x30, 4);
BOOT_FIELD(efi_boot_services_32_t, CreateEvent, 0x34, 4);
BOOT_FIELD(efi_boot_services_32_t, SetTimer, 0x38, 4);
BOOT_FIELD(efi_boot_services_32_t, WaitForEvent, 0x3c, 4);
BOOT_FIELD(efi_boot_services_32_t, CloseEvent, 0x44, 4);
BOOT_FIELD(efi_boot_services_32_t, HandleProtocol, 0x58, 4);
BOOT_FIELD(efi_boot_services_32_t, LocateHandle, 0x64, 4);
BOOT_FIELD(efi_boot_services_32_t, LocateDevicePath, 0x68, 4);
BOOT_FIELD(efi_boot_services_32_t, InstallConfigurationTable, 0x6c, 4);
BOOT_FIELD(efi_boot_services_32_t, Exit, 0x78, 4);
BOOT_FIELD(efi_boot_services_32_t, ExitBootServices, 0x80, 4);
BOOT_FIELD(efi_boot_services_32_t, Stall, 0x88, 4);
BOOT_FIELD(efi_boot_services_32_t, DisconnectController, 0x94, 4);
BOOT_FIELD(efi_boot_services_32_t, LocateProtocol, 0xac, 4);

// EFI_LOCATE_SEARCH_TYPE of LocateHandle: the handles that support a protocol.
inline constexpr uint32_t ByProtocol = 2;

// EFI_RUNTIME_SERVICES, 64-bit.
struct efi_runtime_services_64_t {
    efi_table_hdr_t Hdr;
    uint64_t GetTime;
    uint64_t SetTime;
    uint64_t GetWakeupTime;
    uint64_t SetWakeupTime;
    uint64_t SetVirtualAddressMap;
    uint64_t ConvertPointer;
    // data_size is the buffer's size on entry and the variable's size on return, also when
    // EFI_BUFFER_TOO_SMALL reports that the buffer was too short. name is zero-terminated UTF-16,
    // and vendor is part of the variable's identity.
    efi_status(EFIAPI* GetVariable)(const char16* name, const efi_guid_t* vendor, uint32_t* attributes,
                                    uint64_t* data_size, void* data);
    uint64_t GetNextVariableName;
    efi_status(EFIAPI* SetVariable)(const char16* name, const efi_guid_t* vendor, uint32_t attributes,
                                    uint64_t data_size, const void* data);
    uint64_t GetNextHighMonotonicCount;
    uint64_t ResetSystem;
    uint64_t UpdateCapsule;
    uint64_t QueryCapsuleCapabilities;
    uint64_t QueryVariableInfo;
};
// 14 services after the header: 0x18 + 14 * 8 = 0x88, and 0x18 + 14 * 4 = 0x50 in the 32-bit form.
static_assert(sizeof(efi_runtime_services_64_t) == 0x88);
BOOT_FIELD(efi_runtime_services_64_t, GetVariable, 0x48, 8);
BOOT_FIELD(efi_runtime_services_64_t, SetVariable, 0x58, 8);

// EFI_RUNTIME_SERVICES, 32-bit.
struct efi_runtime_services_32_t {
    efi_table_hdr_t Hdr;
    uint32_t GetTime;
    uint32_t SetTime;
    uint32_t GetWakeupTime;
    uint32_t SetWakeupTime;
    uint32_t SetVirtualAddressMap;
    uint32_t ConvertPointer;
    uint32_t GetVariable;
    uint32_t GetNextVariableName;
    uint32_t SetVariable;
    uint32_t GetNextHighMonotonicCount;
    uint32_t ResetSystem;
    uint32_t UpdateCapsule;
    uint32_t QueryCapsuleCapabilities;
    uint32_t QueryVariableInfo;
};
static_assert(sizeof(efi_runtime_services_32_t) == 0x50);
BOOT_FIELD(efi_runtime_services_32_t, GetVariable, 0x30, 4);
BOOT_FIELD(efi_runtime_services_32_t, SetVariable, 0x38, 4);

// EFI_CONFIGURATION_TABLE, 64-bit (24 bytes) and 32-bit (20 bytes).
struct efi_config_table_64_t {
    efi_guid_t VendorGuid;
    // The address of the vendor's table. What lies there depends on VendorGuid alone, so compare
    // the GUID before following it.
    uint64_t VendorTable;
};
static_assert(sizeof(efi_config_table_64_t) == 24);
BOOT_FIELD(efi_config_table_64_t, VendorGuid, 0, 16);
BOOT_FIELD(efi_config_table_64_t, VendorTable, 16, 8);

struct efi_config_table_32_t {
    efi_guid_t VendorGuid;
    uint32_t VendorTable;
};
// No tail padding arises, as no member needs more than 4-byte alignment. Entry 3 of the array thus
// starts at byte 60, against 72 in the 64-bit form, and a walk with the wrong form would read
// garbage from entry 1 on.
static_assert(sizeof(efi_config_table_32_t) == 20);
BOOT_FIELD(efi_config_table_32_t, VendorGuid, 0, 16);
BOOT_FIELD(efi_config_table_32_t, VendorTable, 16, 4);

// EFI_SYSTEM_TABLE, 64-bit.
struct efi_system_table_64_t {
    efi_table_hdr_t Hdr;
    uint64_t FirmwareVendor;
    uint32_t FirmwareRevision;
    // Fills 0x24 to 0x27 so that ConsoleInHandle falls on an 8-byte boundary at 0x28.
    uint32_t Pad;
    uint64_t ConsoleInHandle;
    // Address of an efi_simple_text_input_protocol_64_t. ConsoleInHandle is the handle that
    // carries the protocol, not the protocol itself.
    uint64_t ConIn;
    uint64_t ConsoleOutHandle;
    uint64_t ConOut;
    uint64_t StandardErrorHandle;
    uint64_t StdErr;
    uint64_t RuntimeServices;
    // Stops being usable once ExitBootServices has succeeded, whereas RuntimeServices stays valid.
    uint64_t BootServices;
    // A number of entries, not bytes; it bounds the walk over ConfigurationTable, which has no end
    // marker to rely on.
    uint64_t NumberOfTableEntries;
    uint64_t ConfigurationTable;
};
static_assert(sizeof(efi_system_table_64_t) == 0x78);
BOOT_FIELD(efi_system_table_64_t, Hdr, 0, 24);
BOOT_FIELD(efi_system_table_64_t, FirmwareVendor, 0x18, 8);
BOOT_FIELD(efi_system_table_64_t, FirmwareRevision, 0x20, 4);
BOOT_FIELD(efi_system_table_64_t, ConsoleInHandle, 0x28, 8);
BOOT_FIELD(efi_system_table_64_t, ConIn, 0x30, 8);
BOOT_FIELD(efi_system_table_64_t, ConsoleOutHandle, 0x38, 8);
BOOT_FIELD(efi_system_table_64_t, ConOut, 0x40, 8);
BOOT_FIELD(efi_system_table_64_t, StandardErrorHandle, 0x48, 8);
BOOT_FIELD(efi_system_table_64_t, StdErr, 0x50, 8);
BOOT_FIELD(efi_system_table_64_t, RuntimeServices, 0x58, 8);
BOOT_FIELD(efi_system_table_64_t, BootServices, 0x60, 8);
BOOT_FIELD(efi_system_table_64_t, NumberOfTableEntries, 0x68, 8);
BOOT_FIELD(efi_system_table_64_t, ConfigurationTable, 0x70, 8);

// EFI_SYSTEM_TABLE, 32-bit.
struct efi_system_table_32_t {
    efi_table_hdr_t Hdr;
    uint32_t FirmwareVendor;
    uint32_t FirmwareRevision;
    // Follows FirmwareRevision directly at 0x20: with 4-byte members throughout, this layout needs
    // no pad.
    uint32_t ConsoleInHandle;
    uint32_t ConIn;
    uint32_t ConsoleOutHandle;
    uint32_t ConOut;
    uint32_t StandardErrorHandle;
    uint32_t StdErr;
    uint32_t RuntimeServices;
    uint32_t BootServices;
    uint32_t NumberOfTableEntries;
    uint32_t ConfigurationTable;
};
static_assert(sizeof(efi_system_table_32_t) == 0x48);
BOOT_FIELD(efi_system_table_32_t, FirmwareVendor, 0x18, 4);
BOOT_FIELD(efi_system_table_32_t, FirmwareRevision, 0x1c, 4);
BOOT_FIELD(efi_system_table_32_t, ConsoleInHandle, 0x20, 4);
BOOT_FIELD(efi_system_table_32_t, ConIn, 0x24, 4);
BOOT_FIELD(efi_system_table_32_t, ConsoleOutHandle, 0x28, 4);
BOOT_FIELD(efi_system_table_32_t, ConOut, 0x2c, 4);
BOOT_FIELD(efi_system_table_32_t, StandardErrorHandle, 0x30, 4);
BOOT_FIELD(efi_system_table_32_t, StdErr, 0x34, 4);
BOOT_FIELD(efi_system_table_32_t, RuntimeServices, 0x38, 4);
BOOT_FIELD(efi_system_table_32_t, BootServices, 0x3c, 4);
BOOT_FIELD(efi_system_table_32_t, NumberOfTableEntries, 0x40, 4);
BOOT_FIELD(efi_system_table_32_t, ConfigurationTable, 0x44, 4);

}  // namespace efi
