/*
 * Simulates UEFI firmware in a host process so that the EFI stub can run against it. The
 * constructor maps low memory, lays out the system, boot and runtime tables there and publishes
 * them through the efi globals. A call then arrives at an n_ entry in the native form, or as a
 * token through thunk32 in the 32-bit form; both ask faulted first and then use the same firmware
 * method, which keeps the state. run executes a body on a low stack and turns the exception that
 * ends it into an outcome. One firmware may exist at a time, since the entries find it through
 * g_active.
 */
#include "fake_firmware.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "efistub/firmware.h"
#include "efistub/stub_entry.h"
#include "fake_arch.h"

namespace fakefw {

using namespace efi;

namespace {

// The table entries are plain functions without an object argument, so they reach the firmware
// through this pointer. The constructor sets it and the destructor clears it.
firmware* g_active = nullptr;

constexpr uint64_t page = EFI_PAGE_SIZE;
constexpr uint64_t low_stack_size = 8u << 20;
// Entries reserved for the configuration table array. The array is not moved when it fills up;
// rebuild_config_array throws on the 65th table.
constexpr uint64_t config_capacity = 64;

template <typename T>
T* at(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Folds a 64-bit status into 32 bits by laying the high half over the low one, which brings the
// error flag from bit 63 to bit 31: 0x800000000000000e becomes 0x8000000e. Statuses use the top
// bit and small codes, so the halves do not collide.
constexpr uint32_t narrow(efi_status s) {
    return static_cast<uint32_t>(s) | static_cast<uint32_t>(s >> 32);
}

bool same_guid(const efi_guid_t& a, const efi_guid_t& b) { return std::memcmp(&a, &b, 16) == 0; }

// Goes first in a native entry. It declares a local and may return from the enclosing function, so
// it fits once per function and only where the result is an efi_status. The call is counted and
// logged even when no fault is due. The semicolon comes from the place of use.
#define FAULT_POINT(svc)                                    \
    efi_status fault_status;                                \
    if (active().faulted(service::svc, &fault_status)) return fault_status

// --- Native form: ms_abi entry points of the 64-bit tables -----------------

efi_status EFIAPI n_allocate_pages(uint32_t type, uint32_t mt, uint64_t pages, uint64_t* memory) {
    FAULT_POINT(AllocatePages);
    return active().allocate_pages(type, mt, pages, memory);
}
efi_status EFIAPI n_free_pages(uint64_t memory, uint64_t pages) {
    FAULT_POINT(FreePages);
    return active().free_pages(memory, pages);
}
efi_status EFIAPI n_get_memory_map(uint64_t* size, void* map, uint64_t* key, uint64_t* dsize,
                                   uint32_t* version) {
    FAULT_POINT(GetMemoryMap);
    return active().get_memory_map(size, map, key, dsize, version);
}
efi_status EFIAPI n_allocate_pool(uint32_t type, uint64_t size, void** buffer) {
    FAULT_POINT(AllocatePool);
    // The result goes through a local, so the caller's pointer is written on success alone and a
    // failed call leaves it as it was. CreateEvent, HandleProtocol and LocateProtocol follow the
    // same pattern.
    uint64_t b = 0;
    efi_status s = active().allocate_pool(type, size, &b);
    if (s == EFI_SUCCESS) *buffer = at<void>(b);
    return s;
}
efi_status EFIAPI n_free_pool(void* buffer) {
    FAULT_POINT(FreePool);
    return active().free_pool(addr(buffer));
}
efi_status EFIAPI n_create_event(uint32_t type, uint64_t tpl, void* notify, void*, void** event) {
    FAULT_POINT(CreateEvent);
    uint64_t e = 0;
    efi_status s = active().create_event(type, tpl, addr(notify), &e);
    if (s == EFI_SUCCESS) *event = at<void>(e);
    return s;
}
efi_status EFIAPI n_set_timer(void* event, uint32_t type, uint64_t trigger) {
    FAULT_POINT(SetTimer);
    return active().set_timer(addr(event), type, trigger);
}
efi_status EFIAPI n_wait_for_event(uint64_t count, void** events, uint64_t* index) {
    FAULT_POINT(WaitForEvent);
    std::vector<uint64_t> list;
    for (uint64_t i = 0; i < count; ++i) list.push_back(addr(events[i]));
    return active().wait_for_event(list, index);
}
efi_status EFIAPI n_close_event(void* event) {
    FAULT_POINT(CloseEvent);
    return active().close_event(addr(event));
}
efi_status EFIAPI n_handle_protocol(void* handle, const efi_guid_t* guid, void** iface) {
    FAULT_POINT(HandleProtocol);
    uint64_t i = 0;
    efi_status s = active().handle_protocol(addr(handle), guid, &i);
    if (s == EFI_SUCCESS) *iface = at<void>(i);
    return s;
}
efi_status EFIAPI n_locate_handle(uint32_t search, const efi_guid_t* guid, void*, uint64_t* size,
                                  void** buffer) {
    FAULT_POINT(LocateHandle);
    std::vector<uint64_t> found;
    efi_status s = active().locate_handle(search, guid, size, &found);
    if (s != EFI_SUCCESS) return s;
    // Sizes are in bytes of this form's handles, so three handles need 24 here and 12 in the
    // 32-bit call. That is why the method returns a list and leaves the size check to its two
    // callers.
    const uint64_t needed = found.size() * 8;
    // A null buffer counts as too small whatever size it claims, which lets a caller probe for the
    // size first and allocate afterwards.
    if (*size < needed || buffer == nullptr) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < found.size(); ++i) buffer[i] = at<void>(found[i]);
    *size = needed;
    return EFI_SUCCESS;
}
efi_status EFIAPI n_locate_device_path(const efi_guid_t* guid, void** path, void** device) {
    FAULT_POINT(LocateDevicePath);
    return active().locate_device_path(guid, reinterpret_cast<uint64_t*>(path),
                                       reinterpret_cast<uint64_t*>(device));
}
efi_status EFIAPI n_install_configuration_table(const efi_guid_t* guid, void* table) {
    FAULT_POINT(InstallConfigurationTable);
    return active().install_configuration_table(guid, addr(table));
}
efi_status EFIAPI n_exit(void* handle, efi_status status, uint64_t, char16*) {
    FAULT_POINT(Exit);
    // The status is passed twice: as the outcome's status and as the raw value that arrived. In
    // this form they are equal; in the 32-bit form the first is widened. The call does not return,
    // because exit throws.
    return active().exit(addr(handle), status, status);
}
efi_status EFIAPI n_exit_boot_services(void* handle, uint64_t key) {
    FAULT_POINT(ExitBootServices);
    return active().exit_boot_services(addr(handle), key);
}
efi_status EFIAPI n_stall(uint64_t us) {
    FAULT_POINT(Stall);
    return active().stall(us);
}
efi_status EFIAPI n_disconnect_controller(void* controller, void*, void*) {
    FAULT_POINT(DisconnectController);
    return active().disconnect_controller(addr(controller));
}
efi_status EFIAPI n_locate_protocol(const efi_guid_t* guid, void*, void** iface) {
    FAULT_POINT(LocateProtocol);
    uint64_t i = 0;
    efi_status s = active().locate_protocol(guid, &i);
    if (s == EFI_SUCCESS) *iface = at<void>(i);
    return s;
}
efi_status EFIAPI n_get_variable(const char16* name, const efi_guid_t* vendor, uint32_t* attributes,
                                 uint64_t* size, void* data) {
    FAULT_POINT(GetVariable);
    return active().get_variable(name, vendor, attributes, size, data);
}
efi_status EFIAPI n_set_variable(const char16* name, const efi_guid_t* vendor, uint32_t attributes,
                                 uint64_t size, const void* data) {
    FAULT_POINT(SetVariable);
    return active().set_variable_service(name, vendor, attributes, size, data);
}
efi_status EFIAPI n_output_string(efi_simple_text_output_protocol_64_t* self, const char16* s) {
    FAULT_POINT(OutputString);
    return active().output_string(addr(self), s);
}
efi_status EFIAPI n_read_key_stroke(efi_simple_text_input_protocol_64_t* self, efi_input_key_t* key) {
    FAULT_POINT(ReadKeyStroke);
    return active().read_key_stroke(addr(self), key);
}
efi_status EFIAPI n_get_rng(uint64_t self, const efi_guid_t* algorithm, uint64_t size, void* buffer) {
    FAULT_POINT(GetRNG);
    return active().get_rng(self, size, buffer, algorithm);
}
efi_status EFIAPI n_query_mode(uint64_t self, uint32_t number, uint64_t* size, uint64_t* info) {
    FAULT_POINT(QueryMode);
    return active().query_mode(self, number, size, info);
}
efi_status EFIAPI n_set_mode(uint64_t self, uint32_t number) {
    FAULT_POINT(SetMode);
    return active().set_mode(self, number);
}
efi_status EFIAPI n_uga_get_mode(uint64_t self, uint32_t* width, uint32_t* height, uint32_t* depth,
                                 uint32_t* refresh) {
    FAULT_POINT(UgaGetMode);
    return active().uga_get_mode(self, width, height, depth, refresh);
}
efi_status EFIAPI n_set_memory_attributes(uint64_t self, uint64_t base, uint64_t length, uint64_t attributes) {
    FAULT_POINT(SetMemoryAttributes);
    return active().memory_attributes(service::SetMemoryAttributes, self, base, length, attributes);
}
efi_status EFIAPI n_clear_memory_attributes(uint64_t self, uint64_t base, uint64_t length,
                                            uint64_t attributes) {
    FAULT_POINT(ClearMemoryAttributes);
    return active().memory_attributes(service::ClearMemoryAttributes, self, base, length, attributes);
}
// EFI_GCD_MEMORY_SPACE_DESCRIPTOR: base, length, capabilities, attributes,
// type at 0x20, then two handles (8 or 4 bytes).
void store_gcd_space(void* out, const firmware::gcd_space& g, bool native) {
    auto* b = static_cast<uint8_t*>(out);
    // The two trailing handles make the difference in size: 0x28 + 16 is 0x38 bytes native, 0x28 +
    // 8 is 0x30 in the 32-bit layout. Clearing first leaves the capabilities at 0x10, the padding
    // and the handles zero; writing the native size into a 32-bit caller's record would overrun it
    // by 8 bytes.
    std::memset(b, 0, native ? 0x38 : 0x30);
    std::memcpy(b + 0x00, &g.base, 8);
    std::memcpy(b + 0x08, &g.length, 8);
    std::memcpy(b + 0x18, &g.attributes, 8);
    std::memcpy(b + 0x20, &g.gcd_type, 4);
}
efi_status EFIAPI n_get_memory_space_descriptor(uint64_t address, void* out) {
    FAULT_POINT(GetMemorySpaceDescriptor);
    // Filled by the lookup and then converted to the caller's layout, since gcd_space itself is
    // not laid out as the descriptor.
    firmware::gcd_space g{};
    efi_status r = active().get_memory_space_descriptor(address, &g);
    if (r == EFI_SUCCESS) store_gcd_space(out, g, true);
    return r;
}
efi_status EFIAPI n_set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
    FAULT_POINT(SetMemorySpaceAttributes);
    return active().set_memory_space_attributes(base, length, attributes);
}
efi_status EFIAPI n_accept_memory(uint64_t self) {
    FAULT_POINT(AcceptMemory);
    return active().accept_memory(self);
}
efi_status EFIAPI n_pci_get_location(uint64_t self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                     uint64_t* function) {
    FAULT_POINT(PciGetLocation);
    return active().pci_location(self, segment, bus, device, function);
}
efi_status EFIAPI n_apple_get_properties(uint64_t self, void* buffer, uint32_t* size) {
    FAULT_POINT(AppleGetProperties);
    return active().apple_get_properties(self, buffer, size);
}
efi_status EFIAPI n_apple_set_os_version(const char* text) {
    FAULT_POINT(AppleSetOsVersion);
    return active().apple_set_os(service::AppleSetOsVersion, text);
}
efi_status EFIAPI n_apple_set_os_vendor(const char* text) {
    FAULT_POINT(AppleSetOsVendor);
    return active().apple_set_os(service::AppleSetOsVendor, text);
}
efi_status EFIAPI n_smbios_get_next(uint64_t self, uint16_t* handle, uint8_t* type, uint64_t* record,
                                    uint64_t*) {
    FAULT_POINT(SmbiosGetNext);
    return active().smbios_get_next(self, handle, type, record);
}
efi_status EFIAPI n_pci_read(uint64_t self, uint32_t width, uint32_t offset, uint64_t count, void* buffer) {
    FAULT_POINT(PciRead);
    return active().pci_config(service::PciRead, self, width, offset, count, buffer);
}
efi_status EFIAPI n_pci_write(uint64_t self, uint32_t width, uint32_t offset, uint64_t count, void* buffer) {
    FAULT_POINT(PciWrite);
    return active().pci_config(service::PciWrite, self, width, offset, count, buffer);
}

// --- 32-bit form: tokens in the 32-bit tables, interpreted by the thunk ----

constexpr uint32_t token_base = 0xf0000000u;
// Marks table slots that have no service behind them. The slot number is added from bit 4 on, so
// slot 5 holds 0xf0ff0050. These bits fail the mask test in thunk32, and the reported value tells
// which slot was called.
constexpr uint32_t token_unused = 0xf0ff0000u;
// Puts the service number above the low four bits, so number 3 gives 0xf0000030. thunk32 undoes
// this with the same shift; change both together.
uint32_t token(service s) { return token_base | (static_cast<uint32_t>(s) << 4); }

void* p32(uint32_t w) { return reinterpret_cast<void*>(static_cast<uintptr_t>(w)); }
uint32_t load32(uint32_t w) {
    uint32_t v;
    std::memcpy(&v, p32(w), 4);
    return v;
}
// What a 32-bit firmware's store of a UINTN does: four bytes, nothing more.
void store32(uint32_t w, uint64_t v) {
    const uint32_t x = static_cast<uint32_t>(v);
    std::memcpy(p32(w), &x, 4);
}

// Runs one call of the 32-bit form. w holds the argument words: a 64-bit argument takes two of
// them, low word first, and pointers are widened by p32. Results that are pointers or UINTNs go
// back through store32, because the caller reserved four bytes for them. The status returned is
// the 64-bit one; thunk32 narrows it.
efi_status call_service32(firmware& fw, service s, const uint32_t* w) {
    efi_status fs;
    // Faults are asked for once here on behalf of every case below, as FAULT_POINT does for a
    // native entry. It has to stay ahead of the media services so that their calls are counted
    // too.
    if (fw.faulted(s, &fs)) return fs;
    // A true result means the call was taken and fs holds its status; otherwise the switch goes
    // on.
    if (media_call32(fw, s, w, &fs)) return fs;
    switch (s) {
        case service::AllocatePages: {
            uint64_t memory;
            // Read before the call as well as written after it, since the address is an input for
            // AllocateMaxAddress and AllocateAddress. It stays 64 bits wide even in this form, so
            // store32 would leave its upper half stale.
            std::memcpy(&memory, p32(w[3]), 8);  // EFI_PHYSICAL_ADDRESS: 64-bit
            efi_status r = fw.allocate_pages(w[0], w[1], w[2], &memory);
            if (r == EFI_SUCCESS) std::memcpy(p32(w[3]), &memory, 8);
            return r;
        }
        case service::FreePages:
            // The address takes words 0 and 1, which moves the page count to word 2. Words
            // 0x00001000 and 1 give 0x100001000.
            return fw.free_pages(w[0] | (static_cast<uint64_t>(w[1]) << 32), w[2]);
        case service::GetMemoryMap: {
            uint64_t size = load32(w[0]);
            // Key, descriptor size and version may be null pointers. They are loaded first so that
            // the unconditional stores below put back the old value where the method wrote
            // nothing.
            uint64_t key = w[2] ? load32(w[2]) : 0;
            uint64_t dsize = w[3] ? load32(w[3]) : 0;
            uint32_t version = w[4] ? load32(w[4]) : 0;
            efi_status r = fw.get_memory_map(&size, p32(w[1]), &key, &dsize, &version);
            // Stored whatever the status is, because EFI_BUFFER_TOO_SMALL has to deliver the
            // needed size.
            store32(w[0], size);
            if (w[2]) store32(w[2], key);
            if (w[3]) store32(w[3], dsize);
            if (w[4]) store32(w[4], version);
            return r;
        }
        case service::AllocatePool: {
            uint64_t b = 0;
            efi_status r = fw.allocate_pool(w[0], w[1], &b);
            if (r == EFI_SUCCESS) store32(w[2], b);
            return r;
        }
        case service::FreePool:
            return fw.free_pool(w[0]);
        case service::CreateEvent: {
            uint64_t e = 0;
            efi_status r = fw.create_event(w[0], w[1], w[2], &e);
            if (r == EFI_SUCCESS) store32(w[4], e);
            return r;
        }
        case service::SetTimer:
            // The trigger time is 64 bits wide and takes the last two words.
            return fw.set_timer(w[0], w[1], w[2] | (static_cast<uint64_t>(w[3]) << 32));
        case service::WaitForEvent: {
            std::vector<uint64_t> list;
            // The event array has four-byte elements here, so it is read element by element and
            // cannot be handed on as it is.
            for (uint32_t i = 0; i < w[0]; ++i) list.push_back(load32(w[1] + 4 * i));
            uint64_t index = 0;
            efi_status r = fw.wait_for_event(list, &index);
            if (r == EFI_SUCCESS) store32(w[2], index);
            return r;
        }
        case service::CloseEvent:
            return fw.close_event(w[0]);
        case service::HandleProtocol: {
            uint64_t i = 0;
            efi_status r = fw.handle_protocol(w[0], static_cast<const efi_guid_t*>(p32(w[1])), &i);
            if (r == EFI_SUCCESS) store32(w[2], i);
            return r;
        }
        case service::LocateHandle: {
            std::vector<uint64_t> found;
            uint64_t size = load32(w[3]);
            efi_status r = fw.locate_handle(w[0], static_cast<const efi_guid_t*>(p32(w[1])), &size, &found);
            if (r != EFI_SUCCESS) return r;
            // Same protocol as the native entry, with four bytes for each handle.
            const uint64_t needed = found.size() * 4;
            if (size < needed || w[4] == 0) {
                store32(w[3], needed);
                return EFI_BUFFER_TOO_SMALL;
            }
            for (size_t i = 0; i < found.size(); ++i) store32(w[4] + 4 * static_cast<uint32_t>(i), found[i]);
            store32(w[3], needed);
            return EFI_SUCCESS;
        }
        case service::LocateDevicePath: {
            // Checked before load32 reads the word it points to; the method's own null check sees
            // only the address of a local.
            if (w[1] == 0) return EFI_INVALID_PARAMETER;
            uint64_t path = load32(w[1]);
            uint64_t device = 0;
            efi_status r = fw.locate_device_path(static_cast<const efi_guid_t*>(p32(w[0])), &path, &device);
            if (r == EFI_SUCCESS) {
                store32(w[1], path);
                store32(w[2], device);
            }
            return r;
        }
        case service::InstallConfigurationTable:
            return fw.install_configuration_table(static_cast<const efi_guid_t*>(p32(w[0])), w[1]);
        case service::Exit:
            // The widened status is what the outcome reports, while the raw word is kept as it
            // arrived, so the two can be compared.
            return fw.exit(w[0], efi::widen_status32(w[1]), w[1]);
        case service::ExitBootServices:
            return fw.exit_boot_services(w[0], w[1]);
        case service::Stall:
            return fw.stall(w[0]);
        case service::DisconnectController:
            return fw.disconnect_controller(w[0]);
        case service::LocateProtocol: {
            uint64_t i = 0;
            efi_status r = fw.locate_protocol(static_cast<const efi_guid_t*>(p32(w[0])), &i);
            if (r == EFI_SUCCESS) store32(w[2], i);
            return r;
        }
        case service::GetVariable: {
            uint64_t size = load32(w[3]);
            efi_status r = fw.get_variable(static_cast<const char16*>(p32(w[0])),
                                           static_cast<const efi_guid_t*>(p32(w[1])),
                                           static_cast<uint32_t*>(p32(w[2])), &size, p32(w[4]));
            // The needed size must reach the caller on EFI_BUFFER_TOO_SMALL; when the variable is
            // not found, the store puts back the size that was read.
            store32(w[3], size);
            return r;
        }
        case service::SetVariable:
            return fw.set_variable_service(static_cast<const char16*>(p32(w[0])),
                                           static_cast<const efi_guid_t*>(p32(w[1])), w[2], w[3],
                                           p32(w[4]));
        case service::OutputString:
            return fw.output_string(w[0], static_cast<const char16*>(p32(w[1])));
        case service::ReadKeyStroke:
            return fw.read_key_stroke(w[0], static_cast<efi_input_key_t*>(p32(w[1])));
        case service::GetRNG:
            // The algorithm comes second in the call but last in the method, hence the order of
            // the words.
            return fw.get_rng(w[0], w[2], p32(w[3]), static_cast<const efi_guid_t*>(p32(w[1])));
        case service::QueryMode: {
            uint64_t size = 0;
            uint64_t info = 0;
            efi_status r = fw.query_mode(w[0], w[1], &size, &info);
            if (r == EFI_SUCCESS) {
                store32(w[2], size);
                store32(w[3], info);
            }
            return r;
        }
        case service::SetMode:
            return fw.set_mode(w[0], w[1]);
        case service::UgaGetMode:
            return fw.uga_get_mode(w[0], static_cast<uint32_t*>(p32(w[1])), static_cast<uint32_t*>(p32(w[2])),
                                   static_cast<uint32_t*>(p32(w[3])), static_cast<uint32_t*>(p32(w[4])));
        // Both calls take This in word 0 and three 64-bit arguments in words 1 to 6; s tells the
        // method which of the two it is.
        case service::SetMemoryAttributes:
        case service::ClearMemoryAttributes:
            return fw.memory_attributes(s, w[0], w[1] | (static_cast<uint64_t>(w[2]) << 32),
                                        w[3] | (static_cast<uint64_t>(w[4]) << 32),
                                        w[5] | (static_cast<uint64_t>(w[6]) << 32));
        case service::GetMemorySpaceDescriptor: {
            firmware::gcd_space g{};
            efi_status r = fw.get_memory_space_descriptor(w[0] | (static_cast<uint64_t>(w[1]) << 32), &g);
            if (r == EFI_SUCCESS) store_gcd_space(p32(w[2]), g, false);
            return r;
        }
        case service::SetMemorySpaceAttributes:
            return fw.set_memory_space_attributes(w[0] | (static_cast<uint64_t>(w[1]) << 32),
                                                  w[2] | (static_cast<uint64_t>(w[3]) << 32),
                                                  w[4] | (static_cast<uint64_t>(w[5]) << 32));
        case service::AcceptMemory:
            return fw.accept_memory(w[0]);
        case service::PciGetLocation: {
            uint64_t segment = 0, bus = 0, device = 0, function = 0;
            efi_status r = fw.pci_location(w[0], &segment, &bus, &device, &function);
            if (r == EFI_SUCCESS) {
                store32(w[1], segment);
                store32(w[2], bus);
                store32(w[3], device);
                store32(w[4], function);
            }
            return r;
        }
        case service::AppleGetProperties:
            return fw.apple_get_properties(w[0], w[1] == 0 ? nullptr : p32(w[1]),
                                           static_cast<uint32_t*>(p32(w[2])));
        case service::AppleSetOsVersion:
        case service::AppleSetOsVendor:
            // Reported as misuse instead of being carried out: the call counts as an error of the
            // caller in this form.
            fw.misused("apple_set_os called on 32-bit firmware");
            return EFI_UNSUPPORTED;
        case service::SmbiosGetNext: {
            uint64_t record = 0;
            efi_status r = fw.smbios_get_next(w[0], static_cast<uint16_t*>(p32(w[1])),
                                              static_cast<const uint8_t*>(p32(w[2])), &record);
            if (r == EFI_SUCCESS) store32(w[3], record);
            return r;
        }
        case service::PciRead:
        case service::PciWrite:
            return fw.pci_config(s, w[0], w[1], w[2], w[3], p32(w[4]));
        default:  // count, and the media services (fake_media.cpp)
            break;
    }
    return EFI_UNSUPPORTED;
}

// Host stand-in for the mixed-mode thunk.
uint32_t thunk32(uint32_t function, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                 uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7) {
    firmware& fw = active();
    const uint32_t words[8] = {w0, w1, w2, w3, w4, w5, w6, w7};
    // Undoes token(). The subtraction may wrap for a foreign value, which does no harm because the
    // mask test below rejects it before the index is used.
    const uint32_t index = (function - token_base) >> 4;
    // The mask demands the token prefix and four zero low bits. A null pointer, an unused slot
    // such as 0xf0ff0050 and a number past the last service all end here and are reported by
    // value, where a jump to them would crash the test.
    if ((function & 0xfff0000fu) != token_base || index >= static_cast<uint32_t>(service::count)) {
        char text[64];
        std::snprintf(text, sizeof(text), "call of 32-bit function 0x%08x", function);
        fw.misused(text);
        return narrow(EFI_UNSUPPORTED);
    }
    return narrow(call_service32(fw, static_cast<service>(index), words));
}

// --- Thread on a low stack for run() ---------------------------------------

struct run_context {
    // Points at the body given to run, which outlives the thread because run joins it before
    // returning.
    const std::function<void()>* body;
    outcome result;
};

// Thread body of run. An exception that left a thread's start function would terminate the
// process, so each one is caught here and recorded. The handlers for the planned endings come
// before std::exception, and the last one takes whatever is left.
void* run_thread(void* p) {
    auto* c = static_cast<run_context*>(p);
    try {
        (*c->body)();
        // Reached when the body came back by itself, without Exit, a halt or a jump to the kernel.
        c->result.how = outcome::returned;
    } catch (const exited& e) {
        c->result.how = outcome::exit_called;
        c->result.status = e.status;
    } catch (const fake::halted&) {
        c->result.how = outcome::halted;
    } catch (const kernel_entered& k) {
        // Thrown by enter_kernel_proper at the end of this file in place of the jump; entry and
        // boot_params are what the kernel would have received.
        c->result.how = outcome::entered_kernel;
        c->result.kernel_entry = k.entry;
        c->result.kernel_boot_params = k.boot_params;
    } catch (const std::exception& e) {
        c->result.how = outcome::failed;
        c->result.error = e.what();
    } catch (...) {
        c->result.how = outcome::failed;
        c->result.error = "unknown exception";
    }
    return nullptr;
}

}  // namespace

const char* service_name(service s) {
    // Indexed by the enum's value, so the order must follow the enum. The static_assert catches a
    // missing or extra name, but not two that are swapped.
    static const char* const names[] = {
        "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
        "CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent", "HandleProtocol",
        "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "Exit",
        "ExitBootServices", "Stall", "DisconnectController", "LocateProtocol",
        "GetVariable", "SetVariable", "OutputString", "ReadKeyStroke", "GetRNG",
        "SetMemoryAttributes", "ClearMemoryAttributes", "GetMemorySpaceDescriptor",
        "SetMemorySpaceAttributes", "AcceptMemory", "PciGetLocation", "PciRead", "PciWrite",
        "QueryMode", "SetMode", "UgaGetMode",
        "LoadFile", "ConvertTextToDevicePath", "OpenVolume", "FileOpen", "FileClose", "FileRead",
        "FileGetInfo", "GetEventLog", "HashLogExtendEvent", "MapPcrToMrIndex",
        "AppleGetProperties", "AppleSetOsVersion", "AppleSetOsVendor", "SmbiosGetNext"};
    static_assert(sizeof(names) / sizeof(names[0]) == static_cast<size_t>(service::count));
    return names[static_cast<int>(s)];
}

firmware& active() {
    // Entries are called through table pointers, so a stale pointer used after the firmware is
    // gone can end up here.
    if (g_active == nullptr) throw std::logic_error("firmware call without a fake firmware");
    return *g_active;
}

// Builds memory first, then the tables inside it, then publishes them. MAP_32BIT keeps the mapping
// in the low 2 GiB, so that every address handed out fits the 32-bit form's words; the native form
// uses the same placement.
firmware::firmware(form f, uint64_t pages) : form_(f), pages_(pages) {
    // Tested before anything is mapped, so a refused second firmware leaves the first one in
    // place.
    if (g_active != nullptr) throw std::logic_error("one fake firmware at a time");
    void* m = mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("no low memory for the fake firmware");
    base_ = addr(m);
    // One entry for each page is the whole allocator state: a page is free when its type is
    // EfiConventionalMemory, and the memory map is derived from this list.
    page_type_.assign(pages_, EfiConventionalMemory);
    // The stack is low for the same reason: the code under test passes addresses of its locals as
    // 32-bit words. MAP_NORESERVE avoids reserving swap space for the part that is not touched.
    low_stack_ = mmap(nullptr, low_stack_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
    if (low_stack_ == MAP_FAILED) throw std::runtime_error("no low stack for the fake firmware");
    g_active = this;

    const bool native = f == form::native;
    // alloc_internal returns zeroed pages, so members that are not filled in below read as null.
    con_out_ = alloc_internal(native ? sizeof(efi_simple_text_output_protocol_64_t)
                                     : sizeof(efi_simple_text_output_protocol_32_t));
    con_in_ = alloc_internal(native ? sizeof(efi_simple_text_input_protocol_64_t)
                                    : sizeof(efi_simple_text_input_protocol_32_t));
    config_array_capacity_ = config_capacity;
    // Sized with the 64-bit entry, the larger of the two layouts, so the same capacity holds in
    // both forms.
    config_array_ = alloc_internal(config_capacity * sizeof(efi_config_table_64_t));
    const uint64_t vendor = alloc_internal(32);
    const char16_t vendor_name[] = u"Fake firmware";
    // The copy includes the terminating zero: 14 units make 28 of the 32 bytes.
    std::memcpy(at<void>(vendor), vendor_name, sizeof(vendor_name));

    if (native) {
        // Native tables hold real function pointers, and a call goes straight to the n_ entry.
        // Services that are not assigned stay null.
        auto* bs = at<efi_boot_services_64_t>(boot_services_ = alloc_internal(sizeof(efi_boot_services_64_t)));
        bs->Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
        bs->Hdr.HeaderSize = sizeof(*bs);
        bs->AllocatePages = n_allocate_pages;
        bs->FreePages = n_free_pages;
        bs->GetMemoryMap = n_get_memory_map;
        bs->AllocatePool = n_allocate_pool;
        bs->FreePool = n_free_pool;
        bs->CreateEvent = n_create_event;
        bs->SetTimer = n_set_timer;
        bs->WaitForEvent = n_wait_for_event;
        bs->CloseEvent = n_close_event;
        bs->HandleProtocol = n_handle_protocol;
        bs->LocateHandle = n_locate_handle;
        bs->LocateDevicePath = n_locate_device_path;
        bs->InstallConfigurationTable = n_install_configuration_table;
        bs->Exit = n_exit;
        bs->ExitBootServices = n_exit_boot_services;
        bs->Stall = n_stall;
        bs->DisconnectController = n_disconnect_controller;
        bs->LocateProtocol = n_locate_protocol;
        auto* rt = at<efi_runtime_services_64_t>(alloc_internal(sizeof(efi_runtime_services_64_t)));
        rt->Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
        rt->GetVariable = n_get_variable;
        rt->SetVariable = n_set_variable;
        at<efi_simple_text_output_protocol_64_t>(con_out_)->OutputString = n_output_string;
        auto* in = at<efi_simple_text_input_protocol_64_t>(con_in_);
        in->ReadKeyStroke = n_read_key_stroke;
        // The key event is a plain number that wait_for_event recognises. It is not in events_, so
        // it can be neither armed nor closed.
        in->WaitForKey = key_event_;
        auto* st = at<efi_system_table_64_t>(system_table_ = alloc_internal(sizeof(efi_system_table_64_t)));
        st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
        // Major version in the upper half and minor in the lower: 2.70 is 0x00020046.
        st->Hdr.Revision = (2u << 16) | 70;
        st->Hdr.HeaderSize = sizeof(*st);
        st->FirmwareVendor = vendor;
        st->ConsoleInHandle = new_handle();
        st->ConIn = con_in_;
        st->ConsoleOutHandle = new_handle();
        st->ConOut = con_out_;
        // Standard error shares the handle and the protocol of the output, so text written to
        // either is recorded in one list.
        st->StandardErrorHandle = st->ConsoleOutHandle;
        st->StdErr = con_out_;
        st->RuntimeServices = addr(rt);
        st->BootServices = boot_services_;
        st->ConfigurationTable = config_array_;
    } else {
        auto* bs = at<efi_boot_services_32_t>(boot_services_ = alloc_internal(sizeof(efi_boot_services_32_t)));
        bs->Hdr.Signature = 0x56524553544f4f42ull;
        bs->Hdr.HeaderSize = sizeof(*bs);
        // The words right after the table header, seen as an array so that one loop can fill them.
        auto* slots = reinterpret_cast<uint32_t*>(bs + 0) + sizeof(efi_table_hdr_t) / 4;
        // Gives each slot its own unused token before the known services are assigned over them.
        // The order matters: run later, this loop would wipe out the real tokens. A call of a
        // service that is not simulated is then reported with its slot number.
        for (uint32_t i = 0; i < (sizeof(*bs) - sizeof(efi_table_hdr_t)) / 4; ++i)
            slots[i] = token_unused | (i << 4);
        bs->AllocatePages = token(service::AllocatePages);
        bs->FreePages = token(service::FreePages);
        bs->GetMemoryMap = token(service::GetMemoryMap);
        bs->AllocatePool = token(service::AllocatePool);
        bs->FreePool = token(service::FreePool);
        bs->CreateEvent = token(service::CreateEvent);
        bs->SetTimer = token(service::SetTimer);
        bs->WaitForEvent = token(service::WaitForEvent);
        bs->CloseEvent = token(service::CloseEvent);
        bs->HandleProtocol = token(service::HandleProtocol);
        bs->LocateHandle = token(service::LocateHandle);
        bs->LocateDevicePath = token(service::LocateDevicePath);
        bs->InstallConfigurationTable = token(service::InstallConfigurationTable);
        bs->Exit = token(service::Exit);
        bs->ExitBootServices = token(service::ExitBootServices);
        bs->Stall = token(service::Stall);
        bs->DisconnectController = token(service::DisconnectController);
        bs->LocateProtocol = token(service::LocateProtocol);
        auto* rt = at<efi_runtime_services_32_t>(alloc_internal(sizeof(efi_runtime_services_32_t)));
        rt->Hdr.Signature = 0x56524553544e5552ull;
        rt->GetVariable = token(service::GetVariable);
        rt->SetVariable = token(service::SetVariable);
        at<efi_simple_text_output_protocol_32_t>(con_out_)->OutputString = token(service::OutputString);
        auto* in = at<efi_simple_text_input_protocol_32_t>(con_in_);
        in->ReadKeyStroke = token(service::ReadKeyStroke);
        // Casts like this one lose nothing, because the memory lies below 2 GiB.
        in->WaitForKey = static_cast<uint32_t>(key_event_);
        auto* st = at<efi_system_table_32_t>(system_table_ = alloc_internal(sizeof(efi_system_table_32_t)));
        st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
        st->Hdr.Revision = (2u << 16) | 70;
        st->Hdr.HeaderSize = sizeof(*st);
        st->FirmwareVendor = static_cast<uint32_t>(vendor);
        st->ConsoleInHandle = static_cast<uint32_t>(new_handle());
        st->ConIn = static_cast<uint32_t>(con_in_);
        st->ConsoleOutHandle = static_cast<uint32_t>(new_handle());
        st->ConOut = static_cast<uint32_t>(con_out_);
        st->StandardErrorHandle = st->ConsoleOutHandle;
        st->StdErr = st->ConOut;
        st->RuntimeServices = static_cast<uint32_t>(addr(rt));
        st->BootServices = static_cast<uint32_t>(boot_services_);
        st->ConfigurationTable = static_cast<uint32_t>(config_array_);
    }

    // Done last, when the tables are complete: from here on the stub's calls find this firmware.
    // The flag and the thunk must agree, as the thunk is what interprets the tokens of a 32-bit
    // table.
    efi::system_table = system_table_;
    efi::firmware_is_native = native ? 1 : 0;
    efi::efi_thunk32 = native ? nullptr : thunk32;
}

// Resets the globals before unmapping, so that they do not point into released memory. This unmaps
// everything handed out, including blocks that the code under test did not free.
firmware::~firmware() {
    efi::system_table = 0;
    efi::firmware_is_native = 1;
    efi::efi_thunk32 = nullptr;
    g_active = nullptr;
    munmap(at<void>(base_), pages_ * page);
    munmap(low_stack_, low_stack_size);
}

// Runs body on a new thread, since a thread's stack can be placed while the caller's cannot. The
// context lives in this frame; that works because the join comes before the return. Bodies
// therefore do not run at the same time as the code that called run.
outcome firmware::run(const std::function<void()>& body) {
    run_context c{&body, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Gives the thread the low mapping as its stack. The same stack serves each run in turn, so
    // run must not be called from inside a body.
    pthread_attr_setstack(&attr, low_stack_, low_stack_size);
    pthread_t t;
    if (pthread_create(&t, &attr, run_thread, &c) != 0) throw std::runtime_error("pthread_create");
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return c.result;
}

// --- Memory --------------------------------------------------------------------

uint64_t firmware::take_pages(uint64_t pages, uint32_t type, uint64_t max_address) {
    // Zero serves as "nothing found", so callers need no separate flag. The second test also keeps
    // the start of the loop from wrapping.
    if (pages == 0 || pages > pages_) return 0;
    // Highest run of free pages whose last byte is at or below max_address.
    for (uint64_t first = pages_ - pages + 1; first-- > 0;) {
        // The search goes downwards: of 10 pages, a request for 3 tries first page 7, then 6, down
        // to 0. Allocations therefore come from the top, as long as max_address allows it.
        const uint64_t start = base_ + first * page;
        // max_address is inclusive and applies to the last byte. A page at 0x1000 fits a limit of
        // 0x1fff but not one of 0x1ffe.
        if (start + pages * page - 1 > max_address) continue;
        bool free_run = true;
        for (uint64_t i = 0; i < pages && free_run; ++i)
            free_run = page_type_[first + i] == EfiConventionalMemory;
        if (!free_run) continue;
        for (uint64_t i = 0; i < pages; ++i) page_type_[first + i] = type;
        std::memset(at<void>(start), 0xa5, pages * page);  // firmware memory is not zeroed
        // A changed map makes keys handed out earlier invalid, which exit_boot_services checks.
        ++map_key_;
        return start;
    }
    return 0;
}

uint64_t firmware::alloc_internal(uint64_t size) {
    // Rounds up to whole pages: 4096 bytes take one page and 4097 take two. A size of 0 still gets
    // a page, so the address returned is unique.
    const uint64_t pages = (size + page - 1) / page;
    const uint64_t a = take_pages(pages ? pages : 1, EfiBootServicesData, ~0ull);
    if (a == 0) throw std::runtime_error("fake firmware memory exhausted");
    // Undoes the 0xa5 fill from take_pages, as the tables rely on unset members being zero.
    std::memset(at<void>(a), 0, (pages ? pages : 1) * page);
    return a;
}

void* firmware::alloc_data(uint64_t size) {
    const uint64_t a = alloc_internal(size);
    // Noted here and not in pool_allocs_, so FreePool on such memory is reported as misuse.
    test_pool_.push_back(a);
    return at<void>(a);
}

// Takes free pages away from later allocations, which forces them below address. Pages in use keep
// their type, and a page that begins below address stays free even when address falls inside it.
void firmware::reserve_above(uint64_t address) {
    for (uint64_t i = 0; i < pages_; ++i)
        if (base_ + i * page >= address && page_type_[i] == EfiConventionalMemory)
            page_type_[i] = EfiReservedMemoryType;
    ++map_key_;
}

// Derives the map from the page types. Neighbouring pages of one type join into one descriptor
// even when they belong to separate allocations: types A, A, B give two descriptors of 2 and 1
// pages. The number of descriptors can therefore go up or down with an allocation.
std::vector<efi_memory_desc_t> firmware::memory_map() const {
    std::vector<efi_memory_desc_t> map;
    for (uint64_t i = 0; i < pages_; ++i) {
        if (!map.empty() && map.back().Type == page_type_[i]) {
            ++map.back().NumberOfPages;
            continue;
        }
        efi_memory_desc_t d{};
        d.Type = page_type_[i];
        d.PhysicalStart = base_ + i * page;
        d.NumberOfPages = 1;
        d.Attribute = 0xf;  // UC | WC | WT | WB
        map.push_back(d);
    }
    return map;
}

std::vector<memory_block> firmware::pool_blocks() const {
    std::vector<memory_block> blocks;
    // The key repeats the block's address, so the values are enough. Freed blocks are gone from
    // the list, which makes it a view of what is still held.
    for (const auto& [a, b] : pool_allocs_) blocks.push_back(b);
    return blocks;
}

std::vector<memory_block> firmware::page_blocks() const {
    std::vector<memory_block> blocks;
    for (const auto& [a, b] : page_allocs_) blocks.push_back(b);
    return blocks;
}

efi_status firmware::allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages,
                                    uint64_t* memory) {
    // Recorded before any check, so refused requests show up too, with the address as the caller
    // passed it.
    page_requests_.push_back({type, memory_type, pages, *memory});
    // Accepts the defined types and those from 0x70000000 on, which UEFI leaves to OEMs and OS
    // loaders; the gap between them is reserved.
    if (memory_type > EfiUnacceptedMemoryType && memory_type < 0x70000000u) return EFI_INVALID_PARAMETER;
    uint64_t a = 0;
    switch (type) {
        case AllocateAnyPages: a = take_pages(pages, memory_type, ~0ull); break;
        // The caller's value is the highest address that the block's last byte may have.
        case AllocateMaxAddress: a = take_pages(pages, memory_type, *memory); break;
        case AllocateAddress: {
            // The range test has to come before the page index is formed, or the index would fall
            // outside page_type_.
            if (*memory % page != 0 || *memory < base_ || *memory + pages * page > memory_end())
                return EFI_NOT_FOUND;
            const uint64_t first = (*memory - base_) / page;
            // Looks at the whole range before changing it, so a refusal leaves the page types as
            // they were.
            for (uint64_t i = 0; i < pages; ++i)
                if (page_type_[first + i] != EfiConventionalMemory) return EFI_NOT_FOUND;
            // Unlike take_pages, this path does not fill the memory, so whatever the pages held is
            // still there.
            for (uint64_t i = 0; i < pages; ++i) page_type_[first + i] = memory_type;
            ++map_key_;
            a = *memory;
            break;
        }
        default: return EFI_INVALID_PARAMETER;
    }
    if (a == 0) return EFI_NOT_FOUND;
    // Noted by start address together with the page count; free_pages compares both.
    page_allocs_[a] = {a, pages, memory_type};
    *memory = a;
    return EFI_SUCCESS;
}

efi_status firmware::free_pages(uint64_t memory, uint64_t pages) {
    page_frees_.push_back({memory, pages});
    auto it = page_allocs_.find(memory);
    // The start and the count must be those of the allocation. Freeing 2 pages of a 4-page block,
    // or starting in its middle, is reported and changes nothing.
    if (it == page_allocs_.end() || it->second.pages != pages) {
        misused("FreePages of memory that AllocatePages did not return");
        return EFI_NOT_FOUND;
    }
    const uint64_t first = (memory - base_) / page;
    // The contents stay readable, as the pages are only marked free; the next take_pages fills
    // them with 0xa5.
    for (uint64_t i = 0; i < pages; ++i) page_type_[first + i] = EfiConventionalMemory;
    page_allocs_.erase(it);
    ++map_key_;
    return EFI_SUCCESS;
}

efi_status firmware::get_memory_map(uint64_t* map_size, void* map, uint64_t* key, uint64_t* dsize,
                                    uint32_t* version) {
    if (map_size == nullptr) return EFI_INVALID_PARAMETER;
    // A source set by the test replaces the derived map, while the key still follows the fake's
    // own allocations.
    const auto descriptors = map_source_ ? map_source_() : memory_map();
    // Uses the announced descriptor size and not sizeof, so a caller that steps by its own struct
    // size goes wrong. With a stride of 48, five descriptors need 240 bytes.
    const uint64_t needed = descriptors.size() * descriptor_size_;
    // Size and version are delivered even when the buffer is too small, so the caller can work out
    // its allocation. The key comes on success alone.
    if (dsize != nullptr) *dsize = descriptor_size_;
    if (version != nullptr) *version = 1;
    // The size reported describes the map as it is now. Allocating a buffer for it changes page
    // types and may add descriptors, so a caller has to allow for a larger map on the next call.
    if (*map_size < needed || map == nullptr) {
        *map_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<uint8_t*>(map);
    for (size_t i = 0; i < descriptors.size(); ++i) {
        // Clears the bytes beyond the struct, then copies it. The stride must not be smaller than
        // the struct, or entries would overlap.
        std::memset(out + i * descriptor_size_, 0, descriptor_size_);
        std::memcpy(out + i * descriptor_size_, &descriptors[i], sizeof(efi_memory_desc_t));
    }
    *map_size = needed;
    if (key != nullptr) *key = map_key_;
    return EFI_SUCCESS;
}

efi_status firmware::allocate_pool(uint32_t type, uint64_t size, uint64_t* buffer) {
    // Keeps the types asked for in order, including those refused on the next line.
    pool_types_.push_back(type);
    if (type > EfiUnacceptedMemoryType && type < 0x70000000u) return EFI_INVALID_PARAMETER;
    // A pool block takes whole pages of its own, so two blocks do not share a page and the type of
    // a page is that of its one block.
    const uint64_t pages = size == 0 ? 1 : (size + page - 1) / page;
    const uint64_t a = take_pages(pages, type, ~0ull);
    if (a == 0) return EFI_OUT_OF_RESOURCES;
    pool_allocs_[a] = {a, pages, type};
    *buffer = a;
    return EFI_SUCCESS;
}

efi_status firmware::free_pool(uint64_t buffer) {
    // The address must be the very start of a live block, so a second free of the same block is
    // reported, unless its pages have been given out again at that address.
    auto it = pool_allocs_.find(buffer);
    if (it == pool_allocs_.end()) {
        misused("FreePool of memory that AllocatePool did not return");
        return EFI_INVALID_PARAMETER;
    }
    const uint64_t first = (buffer - base_) / page;
    for (uint64_t i = 0; i < it->second.pages; ++i) page_type_[first + i] = EfiConventionalMemory;
    pool_allocs_.erase(it);
    ++map_key_;
    return EFI_SUCCESS;
}

// --- Events, timer and keys ------------------------------------------------------

efi_status firmware::create_event(uint32_t type, uint64_t, uint64_t notify, uint64_t* event) {
    // An event with neither a timer nor a notify function is refused. The notify address is only
    // tested for null; it is not stored or called.
    if ((type & EVT_TIMER) == 0 && notify == 0) return EFI_INVALID_PARAMETER;
    // Events are numbers and not addresses. The counter only grows, so a closed event's number
    // does not come back and later use of it is noticed.
    next_event_ += 0x10;
    // A new event has no deadline, so waiting for it before SetTimer counts as waiting for
    // something that does not signal.
    events_[next_event_] = {type, std::nullopt};
    *event = next_event_;
    return EFI_SUCCESS;
}

efi_status firmware::set_timer(uint64_t e, uint32_t type, uint64_t trigger) {
    auto it = events_.find(e);
    if (it == events_.end() || (it->second.type & EVT_TIMER) == 0) {
        misused("SetTimer on an unknown event");
        return EFI_INVALID_PARAMETER;
    }
    // Triggers are recorded for cancelling calls too.
    timer_requests_.push_back(trigger);
    // Types other than cancel arm a single deadline relative to now: at clock 500, a trigger of
    // 100 gives 600. It holds until wait_for_event uses it up or another call replaces it.
    if (type == TimerCancel)
        it->second.deadline_100ns.reset();
    else
        it->second.deadline_100ns = clock_100ns_ + trigger;
    return EFI_SUCCESS;
}

// Waits without sleeping: it finds the earliest time at which one of the events signals and sets
// the clock to it. With a key at 300 and a timer at 500, the key's index is returned, the clock
// stands at 300 and the timer stays armed for a later wait.
efi_status firmware::wait_for_event(const std::vector<uint64_t>& list, uint64_t* index) {
    if (list.empty()) return EFI_INVALID_PARAMETER;
    std::optional<uint64_t> best_time;
    uint64_t best = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        std::optional<uint64_t> when;
        if (list[i] == key_event_) {
            // A key that came before now signals at once, and taking the larger time keeps the
            // clock from being set back to it. Only the front key matters, since keys are read in
            // order.
            if (!keys_.empty()) when = std::max(clock_100ns_, keys_.front().at_100ns);
        } else {
            auto it = events_.find(list[i]);
            if (it == events_.end()) {
                misused("WaitForEvent on an unknown event");
                return EFI_INVALID_PARAMETER;
            }
            when = it->second.deadline_100ns;
        }
        // The comparison is strict, so of two events with the same time the one earlier in the
        // list is reported.
        if (when && (!best_time || *when < *best_time)) {
            best_time = when;
            best = i;
        }
    }
    // With no key queued and no timer armed, a true wait would hang; this ends it with an error
    // that the test can see.
    if (!best_time) {
        misused("WaitForEvent on events that never signal");
        return EFI_DEVICE_ERROR;
    }
    clock_100ns_ = *best_time;
    // A timer is used up by the wait, but a key stays queued until read_key_stroke takes it.
    // Waiting again without reading returns the key at once.
    if (list[best] != key_event_) events_[list[best]].deadline_100ns.reset();
    *index = best;
    return EFI_SUCCESS;
}

efi_status firmware::close_event(uint64_t e) {
    if (events_.erase(e) == 0) {
        misused("CloseEvent on an unknown event");
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

void firmware::queue_key(efi_input_key_t key, uint64_t after_us) {
    // Converts microseconds to the clock's 100 ns units: 5 us from now is the clock plus 50. Keys
    // are not sorted, so queue them in order of time.
    keys_.push_back({key, clock_100ns_ + after_us * 10});
}

efi_status firmware::read_key_stroke(uint64_t self, efi_input_key_t* key) {
    if (self != con_in_) misused("ReadKeyStroke with another This");
    // Compares with the fake clock, so a future key becomes readable after a stall or a wait has
    // moved the clock far enough.
    if (keys_.empty() || keys_.front().at_100ns > clock_100ns_) return EFI_NOT_READY;
    *key = keys_.front().key;
    keys_.erase(keys_.begin());
    return EFI_SUCCESS;
}

efi_status firmware::stall(uint64_t us) {
    // Moves the clock by the time asked for and returns at once; 1000 us add 10000 units.
    clock_100ns_ += us * 10;
    return EFI_SUCCESS;
}

void firmware::remove_con_in() {
    // Changes the system table alone. The protocol's memory stays, so a pointer taken from the
    // table earlier still works.
    if (form_ == form::native)
        at<efi_system_table_64_t>(system_table_)->ConIn = 0;
    else
        at<efi_system_table_32_t>(system_table_)->ConIn = 0;
}

// --- Handles, protocols, configuration tables ---------------------------------

uint64_t firmware::new_handle() {
    // A handle is the address of memory allocated for it, which makes it unique and lets it fit a
    // 32-bit word.
    const uint64_t h = alloc_internal(16);
    // Creates an empty protocol list. Without it, the handle would count as unknown, and
    // handle_protocol would answer EFI_INVALID_PARAMETER where EFI_UNSUPPORTED is expected.
    protocols_[h];
    return h;
}

void firmware::add_protocol(uint64_t handle, const efi_guid_t& guid, uint64_t interface) {
    // Does not look for an earlier entry with the same GUID; lookups return the first. A handle
    // that is not yet known is registered by this too.
    protocols_[handle].push_back({guid, interface});
}

uint64_t firmware::add_loaded_image(uint64_t handle, const void* options, uint32_t size) {
    uint64_t options_address = 0;
    if (options != nullptr) {
        // The options (8-byte aligned) end within 8 bytes of an inaccessible page.
        const uint64_t pages = (size + page - 1) / page + 1;
        const uint64_t a = take_pages(pages, EfiBootServicesData, ~0ull);
        if (a == 0) throw std::runtime_error("fake firmware memory exhausted");
        // The last page is the guard. For 100 bytes two pages are taken and the options begin at
        // (4096 - 100) rounded down to 3992, so they end at 4092, four bytes before it.
        const uint64_t guard = a + (pages - 1) * page;
        options_address = (guard - size) & ~7ull;
        std::memcpy(at<void>(options_address), options, size);
        // Reading on past the options now faults at once, so a parser that ignores the size or
        // looks for a terminator is caught.
        mprotect(at<void>(guard), page, PROT_NONE);
        // Marks the guard as unusable so that the allocator does not hand it out and the memory
        // map does not show it as free.
        page_type_[(guard - base_) / page] = EfiUnusableMemory;
    }
    uint64_t image;
    if (form_ == form::native) {
        auto* li = static_cast<efi_loaded_image_64_t*>(alloc_data(sizeof(efi_loaded_image_64_t)));
        li->Revision = 0x1000;
        li->SystemTable = system_table_;
        li->LoadOptionsSize = size;
        // Stays 0 when no options were given, while LoadOptionsSize still takes size as passed.
        li->LoadOptions = options_address;
        image = addr(li);
    } else {
        auto* li = static_cast<efi_loaded_image_32_t*>(alloc_data(sizeof(efi_loaded_image_32_t)));
        li->Revision = 0x1000;
        li->SystemTable = static_cast<uint32_t>(system_table_);
        li->LoadOptionsSize = size;
        li->LoadOptions = static_cast<uint32_t>(options_address);
        image = addr(li);
    }
    add_protocol(handle, LOADED_IMAGE_PROTOCOL_GUID, image);
    return image;
}

efi_status firmware::handle_protocol(uint64_t handle, const efi_guid_t* guid, uint64_t* iface) {
    auto it = protocols_.find(handle);
    // An unknown handle and a known one without the protocol give different errors; *iface is
    // written in neither case.
    if (it == protocols_.end()) return EFI_INVALID_PARAMETER;
    for (const auto& [g, i] : it->second) {
        if (same_guid(g, *guid)) {
            *iface = i;
            return EFI_SUCCESS;
        }
    }
    return EFI_UNSUPPORTED;
}

efi_status firmware::locate_handle(uint32_t search, const efi_guid_t* guid, uint64_t*,
                                   std::vector<uint64_t>* found) {
    // The one search type simulated; the others are refused.
    constexpr uint32_t by_protocol = 2;
    if (search != by_protocol || guid == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto& [h, list] : protocols_)
        for (const auto& [g, i] : list)
            if (same_guid(g, *guid)) {
                found->push_back(h);
                // One match is enough, so a handle that carries the protocol twice is still listed
                // once.
                break;
            }
    return found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

efi_status firmware::locate_protocol(const efi_guid_t* guid, uint64_t* iface) {
    // Searches the handles in map order, so with several instances the order in which they were
    // added need not decide.
    for (const auto& [h, list] : protocols_)
        for (const auto& [g, i] : list)
            if (same_guid(g, *guid)) {
                *iface = i;
                return EFI_SUCCESS;
            }
    return EFI_NOT_FOUND;
}

// Rewrites the array in place after each change to config_, so the table pointer stored in the
// system table stays valid and just the count moves. Entries past the count may hold old values.
void firmware::rebuild_config_array() {
    if (config_.size() > config_array_capacity_) throw std::runtime_error("too many configuration tables");
    if (form_ == form::native) {
        auto* e = at<efi_config_table_64_t>(config_array_);
        for (size_t i = 0; i < config_.size(); ++i) e[i] = {config_[i].first, config_[i].second};
        at<efi_system_table_64_t>(system_table_)->NumberOfTableEntries = config_.size();
    } else {
        auto* e = at<efi_config_table_32_t>(config_array_);
        for (size_t i = 0; i < config_.size(); ++i)
            e[i] = {config_[i].first, static_cast<uint32_t>(config_[i].second)};
        at<efi_system_table_32_t>(system_table_)->NumberOfTableEntries =
            static_cast<uint32_t>(config_.size());
    }
}

void firmware::add_config_table(const efi_guid_t& guid, uint64_t table) {
    // Appends without looking for the same GUID, unlike install_configuration_table, so a test can
    // set up duplicates; lookups then find the first.
    config_.push_back({guid, table});
    rebuild_config_array();
}

std::optional<uint64_t> firmware::config_table(const efi_guid_t& guid) const {
    for (const auto& [g, t] : config_)
        if (same_guid(g, guid)) return t;
    return std::nullopt;
}

std::vector<std::pair<efi_guid_t, uint64_t>> firmware::config_tables() const { return config_; }

efi_status firmware::install_configuration_table(const efi_guid_t* guid, uint64_t table) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < config_.size(); ++i) {
        if (!same_guid(config_[i].first, *guid)) continue;
        // A null table removes an existing entry, another value replaces its pointer in place. For
        // a GUID not yet present, null is an error and another value is appended.
        if (table == 0)
            config_.erase(config_.begin() + static_cast<long>(i));
        else
            config_[i].second = table;
        rebuild_config_array();
        return EFI_SUCCESS;
    }
    if (table == 0) return EFI_NOT_FOUND;
    config_.push_back({*guid, table});
    rebuild_config_array();
    return EFI_SUCCESS;
}

// --- Exit, console, the rest -----------------------------------------------------

efi_status firmware::exit(uint64_t handle, efi_status status, uint64_t arrived) {
    // Has to be stored before the throw, which is the last thing this function does.
    exit_arrived_ = arrived;
    // Unwinds through the stub's frames up to run_thread, so code after the stub's Exit call does
    // not run, as on UEFI.
    throw exited{handle, status};
}

efi_status firmware::exit_boot_services(uint64_t, uint64_t key) {
    // The key is right only if no page changed hands since the map was read. A caller that
    // allocates between the two calls is refused and has to fetch the map again.
    if (key != map_key_) return EFI_INVALID_PARAMETER;
    // From now on faulted reports each call other than those for variables.
    boot_services_exited_ = true;
    return EFI_SUCCESS;
}

efi_status firmware::disconnect_controller(uint64_t controller) {
    if (!protocols_.count(controller)) return EFI_INVALID_PARAMETER;
    disconnected_.push_back(controller);
    return EFI_SUCCESS;
}

namespace {
// Copies at most 1024 units, so a name without a terminator cannot run on; longer ones are cut.
std::u16string wide_string(const char16* s) {
    std::u16string out;
    for (size_t i = 0; s[i] != 0 && i < 1024; ++i) out += static_cast<char16_t>(s[i]);
    return out;
}
}  // namespace

// A variable is identified by name and vendor together. The pointer leads into variables_ and is
// good only until an entry is added or erased.
firmware::variable_entry* firmware::find_variable(const std::u16string& name, const efi_guid_t& vendor) {
    for (auto& v : variables_)
        if (v.name == name && same_guid(v.vendor, vendor)) return &v;
    return nullptr;
}

void firmware::set_variable(const std::u16string& name, const efi_guid_t& vendor,
                            uint32_t attributes, const std::vector<uint8_t>& data) {
    // Replaces the attributes along with the data. Tests may call this directly, which neither
    // counts as a service call nor meets a fault.
    if (variable_entry* v = find_variable(name, vendor))
        *v = {name, vendor, attributes, data};
    else
        variables_.push_back({name, vendor, attributes, data});
}

std::optional<std::vector<uint8_t>> firmware::variable(const std::u16string& name,
                                                       const efi_guid_t& vendor) const {
    for (const auto& v : variables_)
        if (v.name == name && same_guid(v.vendor, vendor)) return v.data;
    return std::nullopt;
}

efi_status firmware::get_variable(const char16* name, const efi_guid_t* vendor, uint32_t* attributes,
                                  uint64_t* size, void* data) {
    if (name == nullptr || vendor == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    // Noted before the lookup, so names that were asked for and not found are recorded as well.
    variable_reads_.push_back(wide_string(name));
    const variable_entry* v = find_variable(wide_string(name), *vendor);
    if (v == nullptr) return EFI_NOT_FOUND;
    // Asking with a null buffer is the way to learn the size. Attributes are not delivered in that
    // case.
    if (*size < v->data.size() || data == nullptr) {
        *size = v->data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, v->data.data(), v->data.size());
    *size = v->data.size();
    if (attributes != nullptr) *attributes = v->attributes;
    return EFI_SUCCESS;
}

efi_status firmware::set_variable_service(const char16* name, const efi_guid_t* vendor,
                                          uint32_t attributes, uint64_t size, const void* data) {
    if (name == nullptr || vendor == nullptr) return EFI_INVALID_PARAMETER;
    const std::u16string n = wide_string(name);
    // An empty value or no attributes means delete, as in UEFI. Deleting a variable that does not
    // exist is EFI_NOT_FOUND and leaves the list alone.
    if (size == 0 || attributes == 0) {
        for (auto it = variables_.begin(); it != variables_.end(); ++it) {
            if (it->name == n && same_guid(it->vendor, *vendor)) {
                // The return right after it matters, since erase invalidates the iterator of the
                // loop.
                variables_.erase(it);
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    set_variable(n, *vendor, attributes, std::vector<uint8_t>(bytes, bytes + size));
    return EFI_SUCCESS;
}

efi_status firmware::output_string(uint64_t self, const char16* s) {
    // Reported, but the text is still recorded below.
    if (self != con_out_) misused("OutputString with another This");
    std::u16string text;
    for (size_t i = 0; s[i] != 0; ++i) {
        // The zero is looked for first, so a text of exactly 65536 units is accepted. Beyond that
        // the loop stops and the part read so far is kept.
        if (i == 1u << 16) {
            misused("OutputString without a terminator");
            break;
        }
        text.push_back(s[i]);
    }
    output_.push_back(text);
    return EFI_SUCCESS;
}

std::string firmware::console_text() const {
    std::string all;
    // Joins the calls without separators. Conversion goes call by call, so a surrogate pair split
    // between two calls yields two replacement characters.
    for (const auto& s : output_) all += utf16_to_utf8(s);
    return all;
}

void firmware::fail(service s, unsigned nth, efi_status status) {
    // Counts from now on: with two calls made, nth 1 means the third. nth 0 has no effect, because
    // the counter has moved past it by the next call.
    faults_.push_back({s, calls_[static_cast<int>(s)] + nth, status});
}

// Every service call passes here before its method, in both forms. It counts and logs the call,
// reports late ones and says whether a fault is due; the caller then returns *status without
// reaching the method. *status is written only with a true result.
bool firmware::faulted(service s, efi_status* status) {
    const unsigned n = ++calls_[static_cast<int>(s)];
    call_log_.push_back(s);
    // GetVariable and SetVariable are runtime services and stay allowed. The call is reported but
    // goes on.
    if (boot_services_exited_ && s != service::GetVariable && s != service::SetVariable)
        misused(std::string(service_name(s)) + " after ExitBootServices");
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->s == s && it->at_call == n) {
            *status = it->status;
            // A fault strikes once. The return must follow, as erase invalidates the iterator.
            faults_.erase(it);
            return true;
        }
    }
    return false;
}

// --- Protocols of kernel placement and of the exit ---------------------------------

namespace {
// Entry points for protocol_instance to place in native protocols. Boot, runtime and console
// services are absent because the constructor assigns them by name. A new protocol service needs a
// case here as well as one in call_service32.
void* native_entry(service s) {
    switch (s) {
        case service::GetRNG: return reinterpret_cast<void*>(n_get_rng);
        case service::SetMemoryAttributes: return reinterpret_cast<void*>(n_set_memory_attributes);
        case service::ClearMemoryAttributes: return reinterpret_cast<void*>(n_clear_memory_attributes);
        case service::GetMemorySpaceDescriptor: return reinterpret_cast<void*>(n_get_memory_space_descriptor);
        case service::SetMemorySpaceAttributes: return reinterpret_cast<void*>(n_set_memory_space_attributes);
        case service::AcceptMemory: return reinterpret_cast<void*>(n_accept_memory);
        case service::PciGetLocation: return reinterpret_cast<void*>(n_pci_get_location);
        case service::PciRead: return reinterpret_cast<void*>(n_pci_read);
        case service::PciWrite: return reinterpret_cast<void*>(n_pci_write);
        case service::QueryMode: return reinterpret_cast<void*>(n_query_mode);
        case service::SetMode: return reinterpret_cast<void*>(n_set_mode);
        case service::UgaGetMode: return reinterpret_cast<void*>(n_uga_get_mode);
        case service::AppleGetProperties: return reinterpret_cast<void*>(n_apple_get_properties);
        case service::AppleSetOsVersion: return reinterpret_cast<void*>(n_apple_set_os_version);
        case service::AppleSetOsVendor: return reinterpret_cast<void*>(n_apple_set_os_vendor);
        case service::SmbiosGetNext: return reinterpret_cast<void*>(n_smbios_get_next);
        default: return media_native_entry(s);
    }
}
// The count is not a service itself, so it can stand for an empty slot.
constexpr service no_member = service::count;
}  // namespace

// An instance of `slots` members (after `offset` header bytes) in the
// firmware's layout; members[i] fills slot i, no_member leaves it empty.
uint64_t firmware::protocol_instance(const std::vector<service>& members, unsigned slots, uint64_t offset) {
    const bool native = form_ == form::native;
    // Slots are pointers of the form in use. Four slots after 8 header bytes take 40 bytes in the
    // native form, while after 4 header bytes they take 20 in the 32-bit form.
    const uint64_t instance = alloc_internal(offset + slots * (native ? 8 : 4));
    for (unsigned i = 0; i < slots; ++i) {
        // The list may be shorter than the number of slots. Empty slots are null in the native
        // form and an unused token in the 32-bit one, where calling them is reported.
        const service m = i < members.size() ? members[i] : no_member;
        if (native) {
            *at<uint64_t>(instance + offset + 8 * i) = m == no_member ? 0 : addr(native_entry(m));
        } else {
            *at<uint32_t>(instance + offset + 4 * i) = m == no_member ? token_unused | (i << 4) : token(m);
        }
    }
    return instance;
}

uint64_t firmware::add_rng_protocol(std::vector<uint8_t> bytes) {
    static constexpr efi_guid_t rng_guid = {
        0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
    rng_bytes_ = std::move(bytes);
    // GetRNG is the second member, so the first slot stays empty.
    const uint64_t instance = protocol_instance({no_member, service::GetRNG}, 2);
    add_protocol(new_handle(), rng_guid, instance);
    return instance;
}

efi_status firmware::get_rng(uint64_t, uint64_t size, void* buffer, const efi_guid_t* algorithm) {
    static constexpr efi_guid_t raw = {
        0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
    rng_requests_.push_back(size);
    // An empty text records that the caller left the choice of algorithm to the firmware.
    rng_algorithms_.push_back(algorithm != nullptr ? guid_text(*algorithm) : "");
    // Both lists are extended before this refusal, so a caller's retry with another algorithm can
    // be followed in them.
    if (algorithm != nullptr && rng_raw_unsupported_ && same_guid(*algorithm, raw)) return EFI_UNSUPPORTED;
    if (rng_bytes_.empty()) return EFI_DEVICE_ERROR;
    auto* out = static_cast<uint8_t*>(buffer);
    // The position carries over between calls and wraps at the end: with bytes 1, 2, 3, two
    // requests of 2 bytes give 1, 2 and then 3, 1. Results are thus repeatable.
    for (uint64_t i = 0; i < size; ++i) out[i] = rng_bytes_[rng_next_++ % rng_bytes_.size()];
    return EFI_SUCCESS;
}

uint64_t firmware::add_memory_attribute_protocol() {
    memory_attribute_ = protocol_instance(
        {no_member, service::SetMemoryAttributes, service::ClearMemoryAttributes}, 3);
    add_protocol(new_handle(), MEMORY_ATTRIBUTE_PROTOCOL_GUID, memory_attribute_);
    return memory_attribute_;
}

// Records the change and applies none, so memory stays accessible whatever was asked for. Requests
// that are empty or not page aligned are refused and do not appear in the list.
efi_status firmware::memory_attributes(service s, uint64_t self, uint64_t base, uint64_t length,
                                       uint64_t attributes) {
    if (self != memory_attribute_) misused("memory attribute call with another This");
    if (base % page != 0 || length % page != 0 || length == 0) return EFI_INVALID_PARAMETER;
    attribute_calls_.push_back({s, base, length, attributes});
    return EFI_SUCCESS;
}

uint64_t firmware::add_dxe_services(std::vector<gcd_space> spaces) {
    gcd_spaces_ = std::move(spaces);
    std::vector<service> members(6, no_member);
    // Positions 4 and 5 among the members that follow the table header; the others are left empty.
    members[4] = service::GetMemorySpaceDescriptor;
    members[5] = service::SetMemorySpaceAttributes;
    const uint64_t table = protocol_instance(members, 20, sizeof(efi_table_hdr_t));
    at<efi_table_hdr_t>(table)->Signature = 0x565245535f455844ull;  // "DXE_SERV"
    // Published as a configuration table and not as a protocol, so the code under test finds it by
    // walking the system table.
    add_config_table(DXE_SERVICES_TABLE_GUID, table);
    return table;
}

efi_status firmware::get_memory_space_descriptor(uint64_t address, gcd_space* space) {
    for (const gcd_space& g : gcd_spaces_) {
        // Subtracting avoids the overflow that base + length could have at the top of the address
        // space. A space at 0x1000 of length 0x2000 contains 0x2fff but not 0x3000. The first
        // match wins if spaces overlap.
        if (address >= g.base && address - g.base < g.length) {
            *space = g;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

efi_status firmware::set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
    if (base % page != 0 || length % page != 0 || length == 0) return EFI_INVALID_PARAMETER;
    // Shares the list with the memory attribute protocol; the service stored tells them apart. The
    // spaces are not updated, so a later descriptor still shows the old attributes.
    attribute_calls_.push_back({service::SetMemorySpaceAttributes, base, length, attributes});
    return EFI_SUCCESS;
}

uint64_t firmware::add_accept_memory_protocol(efi_status status) {
    static constexpr efi_guid_t accept_guid = {
        0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};
    // The answer that each later call gives. Accepting changes no page types.
    accept_status_ = status;
    accept_protocol_ = protocol_instance({service::AcceptMemory}, 1);
    add_protocol(new_handle(), accept_guid, accept_protocol_);
    return accept_protocol_;
}

efi_status firmware::accept_memory(uint64_t self) {
    if (self != accept_protocol_) misused("memory acceptance call with another This");
    return accept_status_;
}

uint64_t firmware::add_pci_device(uint64_t bus, uint16_t class_code, uint16_t command) {
    static constexpr efi_guid_t pci_io_guid = {
        0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
    std::vector<service> members(20, no_member);
    // The indexes are the positions in the protocol's member list, counted in slots, so they hold
    // for both forms.
    members[6] = service::PciRead;
    members[7] = service::PciWrite;
    members[14] = service::PciGetLocation;
    const uint64_t instance = protocol_instance(members, 20);
    const uint64_t handle = new_handle();
    add_protocol(handle, pci_io_guid, instance);
    // Keyed by the instance, because calls identify the device by This. Tests get the handle back,
    // which is what pci_command searches for.
    pci_devices_[instance] = {handle, bus, class_code, command};
    return handle;
}

uint16_t firmware::pci_command(uint64_t handle) const {
    for (const auto& [i, d] : pci_devices_)
        if (d.handle == handle) return d.command;
    throw std::logic_error("no such PCI device");
}

efi_status firmware::pci_get_location(uint64_t self, uint64_t* bus) {
    auto it = pci_devices_.find(self);
    if (it == pci_devices_.end()) {
        misused("PCI I/O call with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    *bus = it->second.bus;
    return EFI_SUCCESS;
}

// Simulates four 16-bit registers: vendor at 0 and device at 2 for reading, command at 4 for
// reading and writing, class at 0x0a for reading. Other offsets, widths and counts are
// EFI_UNSUPPORTED.
efi_status firmware::pci_config(service s, uint64_t self, uint32_t width, uint32_t offset,
                                uint64_t count, void* buffer) {
    auto it = pci_devices_.find(self);
    if (it == pci_devices_.end()) {
        misused("PCI I/O call with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    constexpr uint32_t width16 = 1;
    if (s == service::PciRead && width == width16 && count == 1 && (offset == 0 || offset == 2)) {
        std::memcpy(buffer, offset == 0 ? &it->second.vendor : &it->second.devid, 2);
        return EFI_SUCCESS;
    }
    if (width != width16 || count != 1 || (offset != 0x04 && offset != 0x0a)) return EFI_UNSUPPORTED;
    // A reference, so a write changes the device itself and pci_command sees the new value.
    uint16_t& reg = offset == 0x04 ? it->second.command : it->second.class_code;
    if (s == service::PciRead)
        std::memcpy(buffer, &reg, 2);
    else if (offset == 0x04)
        std::memcpy(&reg, buffer, 2);
    else
        return EFI_UNSUPPORTED;  // the class register is read-only
    return EFI_SUCCESS;
}

efi_status firmware::pci_location(uint64_t self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                  uint64_t* function) {
    // Finds and checks the device first; at() below cannot throw once that succeeded.
    efi_status r = pci_get_location(self, bus);
    if (r != EFI_SUCCESS) return r;
    const pci_device& d = pci_devices_.at(self);
    *segment = d.segment;
    *device = d.device;
    *function = d.function;
    return EFI_SUCCESS;
}

uint64_t firmware::add_pci_rom_device(const pci_rom_device& d) {
    static constexpr efi_guid_t pci_io_guid = {
        0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
    std::vector<service> members(20, no_member);
    members[6] = service::PciRead;
    members[7] = service::PciWrite;
    members[14] = service::PciGetLocation;
    // Room for RomSize and RomImage after the 18 members in both layouts.
    const uint64_t wide = protocol_instance(members, 22);
    const uint64_t handle = new_handle();
    add_protocol(handle, pci_io_guid, wide);
    // Vendor, device and location come from the caller's record; the command register starts at 0.
    pci_devices_[wide] = {handle, d.bus, 0x0200, 0, d.vendor, d.devid, d.segment, d.device, d.function};
    // A null image can go with a non-zero size, which lets a test present a device that claims a
    // ROM it does not have.
    const uint64_t image = d.null_image || d.rom.empty() ? 0 : alloc_internal(d.rom.size());
    if (image != 0) std::memcpy(at<void>(image), d.rom.data(), d.rom.size());
    // The size announced may differ from the number of bytes copied.
    const uint64_t size = d.rom_size.value_or(d.rom.size());
    if (form_ == form::native) {
        // After 18 pointers of 8 bytes come the size at 0x90 and the image pointer at 0x98.
        std::memcpy(at<void>(wide + 0x90), &size, 8);
        std::memcpy(at<void>(wide + 0x98), &image, 8);
    } else {
        const uint32_t image32 = static_cast<uint32_t>(image);
        // After 18 words of 4 bytes the size is at 0x48, still 8 bytes wide, and the image pointer
        // at 0x50 has 4. These writes replace the unused tokens set there before.
        std::memcpy(at<void>(wide + 0x48), &size, 8);
        std::memcpy(at<void>(wide + 0x50), &image32, 4);
    }
    return handle;
}

void firmware::set_firmware_vendor(const std::optional<std::u16string>& vendor) {
    // Without a vendor the table gets a null pointer, which differs from an empty text: that one
    // still has its terminator.
    uint64_t text = 0;
    if (vendor) {
        text = alloc_internal((vendor->size() + 1) * 2);
        std::memcpy(at<void>(text), vendor->c_str(), (vendor->size() + 1) * 2);
    }
    if (form_ == form::native)
        at<efi_system_table_64_t>(system_table_)->FirmwareVendor = text;
    else
        at<efi_system_table_32_t>(system_table_)->FirmwareVendor = static_cast<uint32_t>(text);
}

uint64_t firmware::add_apple_properties(uint64_t version, std::vector<uint8_t> data) {
    static constexpr efi_guid_t guid = {
        0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
    const bool native = form_ == form::native;
    apple_data_ = std::move(data);
    // The version comes before the members and is as wide as a pointer, so the fourth member is at
    // 8 + 3 * 8 = 32 in the native form and at 4 + 3 * 4 = 16 in the 32-bit one.
    apple_properties_ = protocol_instance({no_member, no_member, no_member, service::AppleGetProperties},
                                          4, native ? 8 : 4);
    if (native)
        std::memcpy(at<void>(apple_properties_), &version, 8);
    else
        *at<uint32_t>(apple_properties_) = static_cast<uint32_t>(version);
    add_protocol(new_handle(), guid, apple_properties_);
    return apple_properties_;
}

efi_status firmware::apple_get_properties(uint64_t self, void* buffer, uint32_t* size) {
    if (self != apple_properties_) misused("properties call with another This");
    // Taken before *size is overwritten, so the list shows what the caller offered each time.
    apple_sizes_.push_back(*size);
    const uint32_t needed = static_cast<uint32_t>(apple_data_.size());
    efi_status r = EFI_SUCCESS;
    // The stuck setting refuses even a buffer that is large enough, which tests that a caller's
    // retry loop ends.
    if (apple_stuck_ || buffer == nullptr || *size < needed) {
        r = EFI_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(buffer, apple_data_.data(), needed);
    }
    *size = needed + (r == EFI_SUCCESS && apple_over_report_ ? 8 : 0);
    // Takes effect after this call's size is set, so the caller learns a size that is already
    // outdated. With 100 bytes and a growth of 20, it is told 100, comes back with 100 and is then
    // told 120. Clearing the list makes this happen once.
    if (!apple_growth_.empty()) {
        apple_data_.insert(apple_data_.end(), apple_growth_.begin(), apple_growth_.end());
        apple_growth_.clear();
    }
    return r;
}

uint64_t firmware::add_apple_set_os(uint64_t version) {
    static constexpr efi_guid_t guid = {
        0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};
    // The version takes 8 bytes ahead of the two members.
    apple_set_os_ = protocol_instance({service::AppleSetOsVersion, service::AppleSetOsVendor}, 2, 8);
    std::memcpy(at<void>(apple_set_os_), &version, 8);
    add_protocol(new_handle(), guid, apple_set_os_);
    return apple_set_os_;
}

efi_status firmware::apple_set_os(service s, const char* text) {
    // Both calls go into one list with a prefix, so their order relative to each other is kept.
    set_os_calls_.push_back(std::string(s == service::AppleSetOsVendor ? "vendor=" : "version=") + text);
    return EFI_SUCCESS;
}

void firmware::add_smbios(const std::vector<std::vector<uint8_t>>& records) {
    static constexpr efi_guid_t guid = {
        0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
    smbios_ = protocol_instance({no_member, no_member, no_member, service::SmbiosGetNext}, 4);
    for (const std::vector<uint8_t>& r : records) {
        // Each record gets its own memory, and the addresses are kept in the order given, which is
        // the order of the search.
        const uint64_t at_ = alloc_internal(r.size());
        std::memcpy(at<void>(at_), r.data(), r.size());
        smbios_records_.push_back(at_);
    }
    add_protocol(new_handle(), guid, smbios_);
}

// GetNext: the record after *handle (0xfffe: from the first) whose type
// matches the filter; handles are the records' own.
efi_status firmware::smbios_get_next(uint64_t self, uint16_t* handle, const uint8_t* type,
                                     uint64_t* record) {
    if (self != smbios_) misused("SMBIOS call with another This");
    // If the caller's handle is not the start marker, records are skipped until the one that has
    // it, and the search begins with the next.
    bool started = *handle == 0xfffe;
    for (uint64_t r : smbios_records_) {
        const uint8_t* h = at<const uint8_t>(r);
        uint16_t own;
        // The handle is at byte 2 of a record, after type and length; memcpy avoids assuming
        // alignment.
        std::memcpy(&own, h + 2, 2);
        if (!started) {
            // With handles 1, 2, 3 and *handle at 1, the first record sets the flag and is passed
            // over, and the second is the first to be tested against the type.
            started = own == *handle;
            continue;
        }
        // A null filter accepts any type.
        if (type != nullptr && h[0] != *type) continue;
        *handle = own;
        *record = r;
        return EFI_SUCCESS;
    }
    *handle = 0xfffe;
    return EFI_NOT_FOUND;
}

// --- Graphics output and UGA draw ---------------------------------------------------

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: version, resolutions, format, four
// masks, pixels per line (36 bytes).
void firmware::store_mode_info(uint64_t address, const gop_mode& m) const {
    // The order of the words is the layout; the same 36 bytes serve both forms, as no pointer is
    // among them.
    const uint32_t words[9] = {0,          m.width,    m.height,   m.pixel_format,    m.masks[0],
                               m.masks[1], m.masks[2], m.masks[3], m.pixels_per_line};
    std::memcpy(at<void>(address), words, sizeof(words));
}

// Updates the shared info block in place and the current mode at byte 4 of the record, so pointers
// that a caller took earlier show the new mode. The callers check number before this.
void firmware::select_gop_mode(uint64_t instance, uint32_t number) {
    gop_state& g = gops_.at(instance);
    store_mode_info(g.info, g.modes[number]);
    std::memcpy(at<uint8_t>(g.mode_record) + 4, &number, 4);
}

uint64_t firmware::add_gop(uint64_t handle, std::vector<gop_mode> modes, uint32_t current,
                           uint64_t frame_buffer_base, uint64_t frame_buffer_size) {
    static constexpr efi_guid_t gop_guid = {
        0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
    if (current >= modes.size()) throw std::logic_error("current GOP mode out of range");
    const bool native = form_ == form::native;
    const uint64_t instance = protocol_instance({service::QueryMode, service::SetMode}, 4);
    // Memory outside the instance, reached through its fourth slot: the record holds the mode
    // count, the current mode, the info pointer and the frame buffer. 40 bytes are what the native
    // layout needs; the 32-bit one ends at 28.
    const uint64_t record = alloc_internal(40);
    const uint64_t info = alloc_internal(36);
    auto* r = at<uint8_t>(record);
    const uint32_t max_mode = static_cast<uint32_t>(modes.size());
    std::memcpy(r, &max_mode, 4);
    if (native) {
        // Four 8-byte fields from byte 8 on: info pointer, its size, frame buffer base and frame
        // buffer size.
        const uint64_t fields[4] = {info, 36, frame_buffer_base, frame_buffer_size};
        std::memcpy(r + 8, fields, sizeof(fields));
        *at<uint64_t>(instance + 24) = record;
    } else {
        const uint32_t info32 = static_cast<uint32_t>(info), size32 = 36;
        const uint32_t fb_size32 = static_cast<uint32_t>(frame_buffer_size);
        std::memcpy(r + 8, &info32, 4);
        std::memcpy(r + 12, &size32, 4);
        // The base is a physical address and stays 64 bits wide, while the pointer and the sizes
        // around it shrink to 4 bytes.
        std::memcpy(r + 16, &frame_buffer_base, 8);
        std::memcpy(r + 24, &fb_size32, 4);
        *at<uint32_t>(instance + 12) = static_cast<uint32_t>(record);
    }
    // Must come before select_gop_mode, which looks the instance up; it also moves modes away, so
    // the count was taken earlier.
    gops_[instance] = {std::move(modes), record, info};
    select_gop_mode(instance, current);
    add_protocol(handle, gop_guid, instance);
    return instance;
}

uint32_t firmware::gop_current(uint64_t instance) const {
    uint32_t mode;
    // Reads the record that the code under test sees, not a separate copy.
    std::memcpy(&mode, at<uint8_t>(gops_.at(instance).mode_record) + 4, 4);
    return mode;
}

efi_status firmware::query_mode(uint64_t self, uint32_t number, uint64_t* size, uint64_t* info) {
    auto it = gops_.find(self);
    if (it == gops_.end()) {
        misused("QueryMode with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    if (number >= it->second.modes.size()) return EFI_INVALID_PARAMETER;
    if (it->second.modes[number].query_fails) return EFI_DEVICE_ERROR;
    // Success with a null pointer lets a test check that the caller looks at the pointer and not
    // at the status alone.
    if (it->second.modes[number].query_gives_no_info) {
        *size = 36;
        *info = 0;
        return EFI_SUCCESS;
    }
    uint64_t buffer = 0;
    // A pool block of its own for each query, which the caller has to give back with FreePool; one
    // that is forgotten stays in pool_blocks. Calling the method directly does not count as an
    // AllocatePool call.
    if (allocate_pool(EfiBootServicesData, 36, &buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    store_mode_info(buffer, it->second.modes[number]);
    *size = 36;
    *info = buffer;
    return EFI_SUCCESS;
}

efi_status firmware::set_mode(uint64_t self, uint32_t number) {
    auto it = gops_.find(self);
    if (it == gops_.end()) {
        misused("SetMode with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    // Attempts are recorded even if they fail below; on failure the current mode stays.
    set_mode_calls_.push_back(number);
    if (set_mode_fails_) return EFI_DEVICE_ERROR;
    if (number >= it->second.modes.size()) return EFI_UNSUPPORTED;
    select_gop_mode(self, number);
    return EFI_SUCCESS;
}

uint64_t firmware::add_uga(uint64_t handle, uint32_t width, uint32_t height, efi_status status) {
    static constexpr efi_guid_t uga_guid = {
        0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
    const uint64_t instance = protocol_instance({service::UgaGetMode}, 3);
    // A status other than success is what each later query returns, with the outputs left alone.
    ugas_[instance] = {width, height, status};
    add_protocol(handle, uga_guid, instance);
    return instance;
}

efi_status firmware::uga_get_mode(uint64_t self, uint32_t* width, uint32_t* height, uint32_t* depth,
                                  uint32_t* refresh) {
    auto it = ugas_.find(self);
    if (it == ugas_.end()) {
        misused("UGA GetMode with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    if (it->second.status != EFI_SUCCESS) return it->second.status;
    *width = it->second.width;
    *height = it->second.height;
    *depth = 32;
    *refresh = 60;
    return EFI_SUCCESS;
}

// --- Text helpers ----------------------------------------------------------------

std::string utf16_to_utf8(const std::u16string& s) {
    std::string out;
    // Writes one code point in one to four bytes: the lead byte tells the length and the others
    // carry six bits each. U+20AC becomes e2 82 ac.
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const uint32_t u = s[i];
        // Joins a high surrogate with the low one after it: d83d de00 gives 0x10000 + (0x3d << 10)
        // + 0x200 = 0x1f600. The length is tested before s[i + 1] is read.
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
            put(0x10000 + ((u - 0xd800) << 10) + (s[i + 1] - 0xdc00u));
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            // A surrogate without its partner cannot be encoded in UTF-8 and becomes the
            // replacement character.
            put(0xfffd);
        } else {
            put(u);
        }
    }
    return out;
}

std::u16string utf8_to_utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        // The lead byte decides the length and keeps its low bits. Input is expected to be well
        // formed: continuation bytes are masked without being checked.
        const uint8_t c = static_cast<uint8_t>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1f; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0f; n = 3; }
        else { cp = c & 0x07; n = 4; }
        // Stops at the end of the string, so a sequence that is cut off is not read past it; i
        // then passes the end and the loop finishes.
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3f);
        i += n;
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
            // The low ten bits can be taken from cp itself, since 0x10000 has none of them set:
            // 0x1f600 gives d83d and then de00.
            out += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string guid_text(const efi_guid_t& g) {
    char text[40];
    // Needs 36 characters and the zero, within the 40 available. The first three fields print as
    // numbers and Data4 byte by byte, the usual text form of a GUID.
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace fakefw

// The stub's jump to the kernel proper ends the run.
namespace efi {
void enter_kernel_proper(uint64_t entry, boot::boot_params* bp) {
    // run_thread catches this and puts both values into the outcome. The stub treats the jump as
    // final, and the throw keeps to that: control does not come back to the caller.
    throw fakefw::kernel_entered{entry, reinterpret_cast<uint64_t>(bp)};
}
}  // namespace efi
