#pragma once
#include <stdint.h>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "efi/tables.h"
#include "efi/types.h"

// Firmware-call layer: every firmware call of the stub goes through these
// functions. With firmware_is_native == 1 they call the 64-bit tables
// directly; otherwise they read the 32-bit table and call through the
// thunk with 32-bit argument words: 64-bit values split low word first,
// pointer-wide out-values with their high half cleared before the call,
// 4-byte handle arrays, and the 32-bit status widened on return.
//
// Handles, events and interfaces are carried as u64 in both forms.

namespace efi {

// 1: 64-bit firmware; anything else: 32-bit firmware behind the thunk.
extern uint8_t firmware_is_native;

// The system table in use (efi_system_table_64_t or efi_system_table_32_t).
extern uint64_t system_table;

// The mixed-mode thunk: RDI = the 32-bit function address, up to eight
// 32-bit argument words; returns the firmware's 32-bit status. The image
// stores its assembly thunk here at run time (no static address may be
// held in data); host tests store the fake firmware's interpreter.
using efi_thunk32_fn = uint32_t (*)(uint32_t function, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                                    uint32_t w5, uint32_t w6, uint32_t w7);
extern efi_thunk32_fn efi_thunk32;

inline bool firmware_native() { return firmware_is_native == 1; }

// Bit 31 of a 32-bit status becomes bit 63; bits 0-30 stay.
constexpr efi_status widen_status32(uint32_t s) {
    return (static_cast<uint64_t>(s) & 0x7fffffffu) | (static_cast<uint64_t>(s >> 31) << 63);
}
// A status handed to 32-bit firmware: low half ORed with the high half.
constexpr uint32_t narrow_status32(efi_status s) { return static_cast<uint32_t>(s) | static_cast<uint32_t>(s >> 32); }

// System-table fields in either layout.
[[nodiscard]] uint64_t st_signature();
[[nodiscard]] uint64_t st_con_in();
[[nodiscard]] uint64_t st_config_table_count();
[[nodiscard]] uint64_t st_config_table();

// Boot services.
[[nodiscard]] efi_status bs_allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* memory);
efi_status bs_free_pages(uint64_t memory, uint64_t pages);
[[nodiscard]] efi_status bs_get_memory_map(uint64_t* map_size, void* map, uint64_t* map_key, uint64_t* descriptor_size,
                                           uint32_t* descriptor_version);
[[nodiscard]] efi_status bs_allocate_pool(uint32_t pool_type, uint64_t size, void** buffer);
efi_status bs_free_pool(void* buffer);
[[nodiscard]] efi_status bs_create_event(uint32_t type, uint64_t notify_tpl, uint64_t* event);
[[nodiscard]] efi_status bs_set_timer(uint64_t event, uint32_t type, uint64_t trigger_time);
// At most 8 events.
[[nodiscard]] efi_status bs_wait_for_event(uint64_t count, const uint64_t* events, uint64_t* index);
efi_status bs_close_event(uint64_t event);
[[nodiscard]] efi_status bs_handle_protocol(uint64_t handle, const efi_guid_t* protocol, uint64_t* interface);
efi_status bs_locate_protocol(const efi_guid_t* protocol, uint64_t registration, uint64_t* interface);
[[nodiscard]] efi_status bs_install_configuration_table(const efi_guid_t* guid, uint64_t table);
efi_status bs_exit(uint64_t image_handle, efi_status status, uint64_t data_size, uint64_t exit_data);
efi_status bs_stall(uint64_t microseconds);
// The handle buffer holds firmware_handle_size() bytes per handle.
[[nodiscard]] efi_status bs_locate_handle(uint32_t search_type, const efi_guid_t* protocol, uint64_t search_key,
                                          uint64_t* buffer_size, void* buffer);
[[nodiscard]] efi_status bs_locate_device_path(const efi_guid_t* protocol, uint64_t* device_path, uint64_t* device);
[[nodiscard]] efi_status bs_exit_boot_services(uint64_t image_handle, uint64_t map_key);
efi_status bs_disconnect_controller(uint64_t controller, uint64_t driver, uint64_t child);

// Width of a handle (and event) in arrays the firmware fills or reads.
[[nodiscard]] inline uint64_t firmware_handle_size() { return firmware_native() ? 8 : 4; }
// Element i of such an array.
[[nodiscard]] uint64_t handle_at(const void* buffer, uint64_t i);

// Runtime services.
[[nodiscard]] efi_status rt_get_variable(const char16* name, const efi_guid_t* vendor, uint32_t* attributes,
                                         uint64_t* data_size, void* data);
[[nodiscard]] efi_status rt_set_variable(const char16* name, const efi_guid_t* vendor, uint32_t attributes,
                                         uint64_t data_size, const void* data);

// Console protocols of the system table (ConIn must not be 0).
efi_status con_out_output_string(const char16* string);
[[nodiscard]] uint64_t con_in_wait_for_key();
[[nodiscard]] efi_status con_in_read_key_stroke(efi_input_key_t* key);

}  // namespace efi
