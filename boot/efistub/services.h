#pragma once
#include <stdint.h>

namespace boot {
struct pt_regs;
}
#include "efi/types.h"

// Boot-services helpers and the stub console.

namespace efi {

// A firmware memory-map snapshot; published as the configuration table
// memory_map_table_guid, so its layout is fixed.
struct memory_map_record {
    uint64_t map_size;         // bytes of descriptors filled
    uint64_t descriptor_size;  // stride reported by the firmware
    uint32_t descriptor_version;
    uint32_t reserved;
    uint64_t map_key;
    uint64_t buffer_size;  // room for descriptors in this record
    uint8_t descriptors[];
};
static_assert(sizeof(memory_map_record) == 0x28);
BOOT_FIELD(memory_map_record, map_size, 0x00, 8);
BOOT_FIELD(memory_map_record, descriptor_size, 0x08, 8);
BOOT_FIELD(memory_map_record, descriptor_version, 0x10, 4);
BOOT_FIELD(memory_map_record, map_key, 0x18, 8);
BOOT_FIELD(memory_map_record, buffer_size, 0x20, 8);
static_assert(offsetof(memory_map_record, descriptors) == 0x28);

// Descriptors of room beyond the size first reported.
inline constexpr uint64_t memory_map_spare_descriptors = 32;

// Threshold of stub_printk: messages of a level below it are printed.
extern int32_t stub_log_level;

inline constexpr int32_t stub_log_default = 7;
inline constexpr int32_t stub_log_quiet = 4;
inline constexpr int32_t stub_log_debug = 10;

// Address of the configuration table with this GUID, or 0.
[[nodiscard]] uint64_t find_config_table(const efi_guid_t* guid);

// Pages of EfiLoaderData at or below max_address (and below 4 GiB on
// 32-bit firmware); *address is written only on success.
[[nodiscard]] efi_status allocate_pages_below(uint64_t size, uint64_t* address, uint64_t max_address);
void release_pages(uint64_t size, uint64_t address);

// Allocates a record with room for memory_map_spare_descriptors more
// descriptors than first reported and fills it. With install, the record is
// EfiACPIReclaimMemory and published under memory_map_table_guid before the
// map is read. On failure nothing stays allocated or installed.
[[nodiscard]] efi_status snapshot_memory_map(memory_map_record** map, bool install);

// EFI_TIMEOUT when no key came within the time-out.
[[nodiscard]] efi_status wait_for_key_or_timeout(uint64_t microseconds, efi_input_key_t* key);

void con_out_write_utf16(const char16* string);
// Once ExitBootServices has been called the firmware console is gone: the
// text goes to the decompressor's console on COM1 instead, polled, with the
// UART as the firmware left it.
void puts_utf8(const char* string);
void use_serial_console();

// Levelled printing: "\001" + digit (0-7) gives a level, "\001c" and any other
// beginning none. Returns 0 when suppressed, -1 when cut at 255 bytes, else
// the formatted length.
[[gnu::format(printf, 1, 2)]] int stub_printk(const char* format, ...);

[[noreturn]] void exit_to_firmware(uint64_t image_handle, efi_status status);

// Exception in the stub's own code under 32-bit firmware (the stub's IDT,
// boot/image/uefi_entries.S): the fault report through the stub console,
// then a stop. ip_offset: the faulting RIP less the image's start (_head);
// cr2 as read before anything else ran.
[[noreturn]] void stub_fault_report(const boot::pt_regs* regs, uint64_t vector, uint64_t ip_offset, uint64_t cr2);

// Error callback of the payload decoder.
void report_decompress_failure(const char* message);

}  // namespace efi

#define STUB_ERR                                                                                                       \
    "\001"                                                                                                             \
    "3"
#define STUB_WARN                                                                                                      \
    "\001"                                                                                                             \
    "4"
#define STUB_INFO                                                                                                      \
    "\001"                                                                                                             \
    "6"
#define STUB_DEBUG                                                                                                     \
    "\001"                                                                                                             \
    "7"
