/*
 * Turns each call in the stub's own 64-bit types into a firmware call of the right width. A
 * wrapper tests firmware_native() and then either calls through the 64-bit table or passes
 * narrowed words and a 32-bit table entry to call32. The shared state is firmware_is_native,
 * efi_thunk32 and system_table, which must be set before a wrapper runs. Table pointers are
 * followed afresh on each call, so nothing is cached here. In the 32-bit case pointers travel as
 * single words, so the buffers and out-values callers pass must lie below 4 GiB.
 */
#include "efistub/firmware.h"

#include "boot/compiler.h"
#include "efistub/protocol_call.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

// Read by the 32-bit head before the zero-initialised data is cleared.
BOOT_INIT_DATA constinit uint8_t firmware_is_native = 1;
// Kept in the initialised data like the flag above, so clearing the zero-initialised data does not
// wipe a stored thunk address. It has to be set before the first call on 32-bit firmware; the
// native paths do not touch it.
BOOT_INIT_DATA constinit efi_thunk32_fn efi_thunk32 = nullptr;

constinit uint64_t system_table = 0;

namespace {

using protocol::call32;
using protocol::clear_high;

// clear_high for a pointer out-value.
template <typename T>
void clear_high_ptr(T** p) {
    *p = reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(*p) & 0xffffffffu);
}

// These accessors do not test the firmware width themselves. The caller picks the 64 or 32 variant
// after firmware_native(), because the wrong layout would read fields at wrong offsets.
efi_system_table_64_t* st64() { return at<efi_system_table_64_t>(system_table); }
efi_system_table_32_t* st32() { return at<efi_system_table_32_t>(system_table); }
efi_boot_services_64_t* bs64() { return at<efi_boot_services_64_t>(st64()->BootServices); }
efi_boot_services_32_t* bs32() { return at<efi_boot_services_32_t>(st32()->BootServices); }
efi_runtime_services_64_t* rt64() { return at<efi_runtime_services_64_t>(st64()->RuntimeServices); }
efi_runtime_services_32_t* rt32() { return at<efi_runtime_services_32_t>(st32()->RuntimeServices); }

}  // namespace

// Needs no width test: the table header has the same fixed-width fields in both layouts.
uint64_t st_signature() { return at<efi_table_hdr_t>(system_table)->Signature; }
uint64_t st_con_in() { return firmware_native() ? st64()->ConIn : st32()->ConIn; }
uint64_t st_config_table_count() {
    return firmware_native() ? st64()->NumberOfTableEntries : st32()->NumberOfTableEntries;
}
uint64_t st_config_table() { return firmware_native() ? st64()->ConfigurationTable : st32()->ConfigurationTable; }

// The page count is the one value here that may not fit 32-bit firmware, so it is checked rather
// than cut: 0x100000001 pages would otherwise become a request for 1 page. memory is passed
// without clearing its high half, since the firmware reads and writes all 64 bits of it.
efi_status bs_allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* memory) {
    if (firmware_native()) return bs64()->AllocatePages(type, memory_type, pages, memory);
    // A count a 32-bit UINTN cannot hold is more than that firmware has.
    if (pages > 0xffffffffu) return EFI_OUT_OF_RESOURCES;
    // EFI_PHYSICAL_ADDRESS is 64-bit in both worlds.
    return call32(bs32()->AllocatePages, type, memory_type, lo(pages), word(memory));
}

efi_status bs_free_pages(uint64_t memory, uint64_t pages) {
    if (firmware_native()) return bs64()->FreePages(memory, pages);
    // The address takes two words because it is 64-bit even on 32-bit firmware: 0x123456000 goes
    // out as 0x23456000, then 0x1. The page count is a UINTN and takes one.
    return call32(bs32()->FreePages, lo(memory), hi(memory), lo(pages));
}

efi_status bs_get_memory_map(uint64_t* map_size, void* map, uint64_t* map_key, uint64_t* descriptor_size,
                             uint32_t* descriptor_version) {
    if (firmware_native()) return bs64()->GetMemoryMap(map_size, map, map_key, descriptor_size, descriptor_version);
    // The firmware writes just the low four bytes of these three, so stale high bits would corrupt
    // the results. The low half of map_size survives the clearing, which matters because it
    // carries the buffer's capacity in. descriptor_version is 32 bits wide in both layouts and
    // needs no such step.
    clear_high(map_size);
    clear_high(map_key);
    clear_high(descriptor_size);
    return call32(bs32()->GetMemoryMap, word(map_size), word(map), word(map_key), word(descriptor_size),
                  word(descriptor_version));
}

efi_status bs_allocate_pool(uint32_t pool_type, uint64_t size, void** buffer) {
    if (firmware_native()) return bs64()->AllocatePool(pool_type, size, buffer);
    // A size above 4 GiB - 1 is refused, as cutting it to 32 bits would return a buffer smaller
    // than the caller believes it has.
    if (size > 0xffffffffu) return EFI_OUT_OF_RESOURCES;
    // The firmware stores a 4-byte pointer, so the upper half must already be zero for *buffer to
    // be a valid 64-bit pointer afterwards.
    clear_high_ptr(buffer);
    return call32(bs32()->AllocatePool, pool_type, lo(size), word(buffer));
}

efi_status bs_free_pool(void* buffer) {
    if (firmware_native()) return bs64()->FreePool(buffer);
    return call32(bs32()->FreePool, word(buffer));
}

// Events are created without a notify function or context, so they are meant for waiting on, as in
// bs_wait_for_event.
efi_status bs_create_event(uint32_t type, uint64_t notify_tpl, uint64_t* event) {
    if (firmware_native()) {
        return bs64()->CreateEvent(type, notify_tpl, nullptr, nullptr, reinterpret_cast<void**>(event));
    }
    clear_high(event);
    return call32(bs32()->CreateEvent, type, lo(notify_tpl), 0, 0, word(event));
}

efi_status bs_set_timer(uint64_t event, uint32_t type, uint64_t trigger_time) {
    if (firmware_native()) return bs64()->SetTimer(at<void>(event), type, trigger_time);
    // trigger_time is a 64-bit argument in both layouts, hence the two words, low half first.
    return call32(bs32()->SetTimer, lo(event), type, lo(trigger_time), hi(trigger_time));
}

efi_status bs_wait_for_event(uint64_t count, const uint64_t* events, uint64_t* index) {
    constexpr uint64_t max_events = 8;
    // The handles are copied into a fixed array on the stack, so the count has to be bounded
    // before either loop runs.
    if (count > max_events) return EFI_INVALID_PARAMETER;
    if (firmware_native()) {
        void* list[max_events];
        for (uint64_t i = 0; i < count; ++i) list[i] = at<void>(events[i]);
        return bs64()->WaitForEvent(count, list, index);
    }
    // The firmware walks this array with its own pointer width, so passing the u64 events directly
    // would make it read each high half as a separate event.
    uint32_t list[max_events];
    for (uint64_t i = 0; i < count; ++i) list[i] = lo(events[i]);
    clear_high(index);
    return call32(bs32()->WaitForEvent, lo(count), word(list), word(index));
}

efi_status bs_close_event(uint64_t event) {
    if (firmware_native()) return bs64()->CloseEvent(at<void>(event));
    return call32(bs32()->CloseEvent, lo(event));
}

efi_status bs_handle_protocol(uint64_t handle, const efi_guid_t* protocol, uint64_t* interface) {
    if (firmware_native()) {
        return bs64()->HandleProtocol(at<void>(handle), protocol, reinterpret_cast<void**>(interface));
    }
    // Makes a successful 4-byte store a complete u64 address. After a failure the low half may
    // still hold the caller's old value, so test the status before using interface.
    clear_high(interface);
    return call32(bs32()->HandleProtocol, lo(handle), word(protocol), word(interface));
}

efi_status bs_locate_protocol(const efi_guid_t* protocol, uint64_t registration, uint64_t* interface) {
    if (firmware_native()) {
        return bs64()->LocateProtocol(protocol, at<void>(registration), reinterpret_cast<void**>(interface));
    }
    clear_high(interface);
    return call32(bs32()->LocateProtocol, word(protocol), lo(registration), word(interface));
}

efi_status bs_install_configuration_table(const efi_guid_t* guid, uint64_t table) {
    if (firmware_native()) return bs64()->InstallConfigurationTable(guid, at<void>(table));
    return call32(bs32()->InstallConfigurationTable, word(guid), lo(table));
}

efi_status bs_exit(uint64_t image_handle, efi_status status, uint64_t data_size, uint64_t exit_data) {
    if (firmware_native()) return bs64()->Exit(at<void>(image_handle), status, data_size, at<char16>(exit_data));
    // Narrowing folds the error flag from bit 63 into bit 31: 0x8000000000000002 becomes
    // 0x80000002. Plain truncation would turn that error into 2, which is no longer marked as an
    // error.
    return call32(bs32()->Exit, lo(image_handle), narrow_status32(status), lo(data_size), lo(exit_data));
}

efi_status bs_stall(uint64_t microseconds) {
    if (firmware_native()) return bs64()->Stall(microseconds);
    return call32(bs32()->Stall, lo(microseconds));
}

efi_status bs_locate_handle(uint32_t search_type, const efi_guid_t* protocol, uint64_t search_key,
                            uint64_t* buffer_size, void* buffer) {
    if (firmware_native()) {
        return bs64()->LocateHandle(search_type, protocol, at<void>(search_key), buffer_size,
                                    static_cast<void**>(buffer));
    }
    // buffer_size is read and written in bytes, so its low half must be kept. The handle count is
    // this size divided by firmware_handle_size(), and handle_at reads the entries.
    clear_high(buffer_size);
    return call32(bs32()->LocateHandle, search_type, word(protocol), lo(search_key), word(buffer_size), word(buffer));
}

efi_status bs_locate_device_path(const efi_guid_t* protocol, uint64_t* device_path, uint64_t* device) {
    if (firmware_native()) {
        return bs64()->LocateDevicePath(protocol, reinterpret_cast<void**>(device_path),
                                        reinterpret_cast<void**>(device));
    }
    // device_path is both input and output: its low half still names the path to match, and the
    // firmware replaces it with the unmatched remainder.
    clear_high(device_path);
    clear_high(device);
    return call32(bs32()->LocateDevicePath, word(protocol), word(device_path), word(device));
}

efi_status bs_exit_boot_services(uint64_t image_handle, uint64_t map_key) {
    if (firmware_native()) return bs64()->ExitBootServices(at<void>(image_handle), map_key);
    // lo(map_key) loses nothing, because on this path the key came from bs_get_memory_map with its
    // high half cleared.
    return call32(bs32()->ExitBootServices, lo(image_handle), lo(map_key));
}

efi_status bs_disconnect_controller(uint64_t controller, uint64_t driver, uint64_t child) {
    if (firmware_native()) {
        return bs64()->DisconnectController(at<void>(controller), at<void>(driver), at<void>(child));
    }
    return call32(bs32()->DisconnectController, lo(controller), lo(driver), lo(child));
}

// The index counts handles, not bytes: element 3 is at byte 24 on 64-bit firmware and at byte 12
// on 32-bit firmware, where it is zero-extended.
uint64_t handle_at(const void* buffer, uint64_t i) {
    if (firmware_native()) return static_cast<const uint64_t*>(buffer)[i];
    return static_cast<const uint32_t*>(buffer)[i];
}

efi_status rt_get_variable(const char16* name, const efi_guid_t* vendor, uint32_t* attributes, uint64_t* data_size,
                           void* data) {
    if (firmware_native()) return rt64()->GetVariable(name, vendor, attributes, data_size, data);
    // data_size carries the buffer capacity in and the data length out, so just the high half is
    // cleared.
    clear_high(data_size);
    return call32(rt32()->GetVariable, word(name), word(vendor), word(attributes), word(data_size), word(data));
}

efi_status rt_set_variable(const char16* name, const efi_guid_t* vendor, uint32_t attributes, uint64_t data_size,
                           const void* data) {
    if (firmware_native()) return rt64()->SetVariable(name, vendor, attributes, data_size, data);
    return call32(rt32()->SetVariable, word(name), word(vendor), attributes, lo(data_size), word(data));
}

efi_status con_out_output_string(const char16* string) {
    if (firmware_native()) {
        auto* out = at<efi_simple_text_output_protocol_64_t>(st64()->ConOut);
        return out->OutputString(out, string);
    }
    // The protocol address is kept as a 32-bit value because it serves twice: to find the function
    // and as the call's first argument, This.
    uint32_t out = st32()->ConOut;
    return call32(at<efi_simple_text_output_protocol_32_t>(out)->OutputString, out, word(string));
}

// WaitForKey is a data field holding an event, so it is read directly and no thunk is needed. The
// result can be handed to bs_wait_for_event.
uint64_t con_in_wait_for_key() {
    if (firmware_native()) return at<efi_simple_text_input_protocol_64_t>(st64()->ConIn)->WaitForKey;
    return at<efi_simple_text_input_protocol_32_t>(st32()->ConIn)->WaitForKey;
}

efi_status con_in_read_key_stroke(efi_input_key_t* key) {
    if (firmware_native()) {
        auto* in = at<efi_simple_text_input_protocol_64_t>(st64()->ConIn);
        return in->ReadKeyStroke(in, key);
    }
    uint32_t in = st32()->ConIn;
    return call32(at<efi_simple_text_input_protocol_32_t>(in)->ReadKeyStroke, in, word(key));
}

}  // namespace efi
