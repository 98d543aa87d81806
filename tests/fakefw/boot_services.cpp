// The fake firmware's own tables and its boot services: memory, events
// and the timer clock, handles and protocols, configuration tables, the
// exit; the host stand-in for the mixed-mode thunk; run().
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "efistub/firmware.h"
#include "efistub/stub_entry.h"
#include "fake_arch.h"
#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

firmware* g_active = nullptr;

constexpr uint64_t page = EFI_PAGE_SIZE;
constexpr uint64_t low_stack_size = 8u << 20;
constexpr uint64_t config_capacity = 64;

constexpr uint32_t narrow(efi_status s) { return static_cast<uint32_t>(s) | static_cast<uint32_t>(s >> 32); }

// --- Native form: ms_abi entry points of the 64-bit tables -----------------

efi_status EFIAPI n_allocate_pages(uint32_t type, uint32_t mt, uint64_t pages, uint64_t* memory) {
    FAULT_POINT(AllocatePages);
    return active().allocate_pages(type, mt, pages, memory);
}
efi_status EFIAPI n_free_pages(uint64_t memory, uint64_t pages) {
    FAULT_POINT(FreePages);
    return active().free_pages(memory, pages);
}
efi_status EFIAPI n_get_memory_map(uint64_t* size, void* map, uint64_t* key, uint64_t* dsize, uint32_t* version) {
    FAULT_POINT(GetMemoryMap);
    return active().get_memory_map(size, map, key, dsize, version);
}
efi_status EFIAPI n_allocate_pool(uint32_t type, uint64_t size, void** buffer) {
    FAULT_POINT(AllocatePool);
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
efi_status EFIAPI n_locate_handle(uint32_t search, const efi_guid_t* guid, void*, uint64_t* size, void** buffer) {
    FAULT_POINT(LocateHandle);
    std::vector<uint64_t> found;
    efi_status s = active().locate_handle(search, guid, &found);
    if (s != EFI_SUCCESS) return s;
    const uint64_t needed = found.size() * 8;
    if (*size < needed || buffer == nullptr) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < found.size(); ++i) buffer[i] = at<void>(found[i]);
    *size = needed;
    return EFI_SUCCESS;
}
efi_status EFIAPI n_install_configuration_table(const efi_guid_t* guid, void* table) {
    FAULT_POINT(InstallConfigurationTable);
    return active().install_configuration_table(guid, addr(table));
}
efi_status EFIAPI n_exit(void* handle, efi_status status, uint64_t, char16*) {
    FAULT_POINT(Exit);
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

// --- 32-bit form: the adaptors behind the tokens ---------------------------

efi_status c32_allocate_pages(firmware& fw, const uint32_t* w) {
    uint64_t memory;
    std::memcpy(&memory, p32(w[3]), 8);  // EFI_PHYSICAL_ADDRESS: 64-bit
    efi_status r = fw.allocate_pages(w[0], w[1], w[2], &memory);
    if (r == EFI_SUCCESS) std::memcpy(p32(w[3]), &memory, 8);
    return r;
}
efi_status c32_free_pages(firmware& fw, const uint32_t* w) { return fw.free_pages(pair(w[0], w[1]), w[2]); }
efi_status c32_get_memory_map(firmware& fw, const uint32_t* w) {
    uint64_t size = load32(w[0]);
    uint64_t key = w[2] ? load32(w[2]) : 0;
    uint64_t dsize = w[3] ? load32(w[3]) : 0;
    uint32_t version = w[4] ? load32(w[4]) : 0;
    efi_status r = fw.get_memory_map(&size, p32(w[1]), &key, &dsize, &version);
    store32(w[0], size);
    if (w[2]) store32(w[2], key);
    if (w[3]) store32(w[3], dsize);
    if (w[4]) store32(w[4], version);
    return r;
}
efi_status c32_allocate_pool(firmware& fw, const uint32_t* w) {
    uint64_t b = 0;
    efi_status r = fw.allocate_pool(w[0], w[1], &b);
    if (r == EFI_SUCCESS) store32(w[2], b);
    return r;
}
efi_status c32_free_pool(firmware& fw, const uint32_t* w) { return fw.free_pool(w[0]); }
efi_status c32_create_event(firmware& fw, const uint32_t* w) {
    uint64_t e = 0;
    efi_status r = fw.create_event(w[0], w[1], w[2], &e);
    if (r == EFI_SUCCESS) store32(w[4], e);
    return r;
}
efi_status c32_set_timer(firmware& fw, const uint32_t* w) { return fw.set_timer(w[0], w[1], pair(w[2], w[3])); }
efi_status c32_wait_for_event(firmware& fw, const uint32_t* w) {
    std::vector<uint64_t> list;
    for (uint32_t i = 0; i < w[0]; ++i) list.push_back(load32(w[1] + 4 * i));
    uint64_t index = 0;
    efi_status r = fw.wait_for_event(list, &index);
    if (r == EFI_SUCCESS) store32(w[2], index);
    return r;
}
efi_status c32_close_event(firmware& fw, const uint32_t* w) { return fw.close_event(w[0]); }
efi_status c32_handle_protocol(firmware& fw, const uint32_t* w) {
    uint64_t i = 0;
    efi_status r = fw.handle_protocol(w[0], static_cast<const efi_guid_t*>(p32(w[1])), &i);
    if (r == EFI_SUCCESS) store32(w[2], i);
    return r;
}
efi_status c32_locate_handle(firmware& fw, const uint32_t* w) {
    std::vector<uint64_t> found;
    const uint64_t size = load32(w[3]);
    efi_status r = fw.locate_handle(w[0], static_cast<const efi_guid_t*>(p32(w[1])), &found);
    if (r != EFI_SUCCESS) return r;
    const uint64_t needed = found.size() * 4;
    if (size < needed || w[4] == 0) {
        store32(w[3], needed);
        return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < found.size(); ++i) store32(w[4] + 4 * static_cast<uint32_t>(i), found[i]);
    store32(w[3], needed);
    return EFI_SUCCESS;
}
efi_status c32_install_configuration_table(firmware& fw, const uint32_t* w) {
    return fw.install_configuration_table(static_cast<const efi_guid_t*>(p32(w[0])), w[1]);
}
efi_status c32_exit(firmware& fw, const uint32_t* w) { return fw.exit(w[0], efi::widen_status32(w[1]), w[1]); }
efi_status c32_exit_boot_services(firmware& fw, const uint32_t* w) { return fw.exit_boot_services(w[0], w[1]); }
efi_status c32_stall(firmware& fw, const uint32_t* w) { return fw.stall(w[0]); }
efi_status c32_disconnect_controller(firmware& fw, const uint32_t* w) { return fw.disconnect_controller(w[0]); }
efi_status c32_locate_protocol(firmware& fw, const uint32_t* w) {
    uint64_t i = 0;
    efi_status r = fw.locate_protocol(static_cast<const efi_guid_t*>(p32(w[0])), &i);
    if (r == EFI_SUCCESS) store32(w[2], i);
    return r;
}

// --- 32-bit form: tokens in the 32-bit tables, interpreted by the thunk ----

constexpr uint32_t token_base = 0xf0000000u;
constexpr uint32_t token_unused = 0xf0ff0000u;
uint32_t token(service s) { return token_base | (static_cast<uint32_t>(s) << 4); }

// Host stand-in for the mixed-mode thunk.
uint32_t thunk32(uint32_t function, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5,
                 uint32_t w6, uint32_t w7) {
    firmware& fw = active();
    const uint32_t words[8] = {w0, w1, w2, w3, w4, w5, w6, w7};
    const uint32_t index = (function - token_base) >> 4;
    if ((function & 0xfff0000fu) != token_base || index >= static_cast<uint32_t>(service::count)) {
        char text[64];
        std::snprintf(text, sizeof(text), "call of 32-bit function 0x%08x", function);
        fw.misused(text);
        return narrow(EFI_UNSUPPORTED);
    }
    const service s = static_cast<service>(index);
    efi_status status;
    if (fw.faulted(s, &status)) return narrow(status);
    return narrow(service_info(s).call32(fw, words));
}

// The boot services table's members, filled in either form.
#define BOOT_SERVICE_SLOTS(F, table)                                                                                   \
    F(table, AllocatePages)                                                                                            \
    F(table, FreePages) F(table, GetMemoryMap) F(table, AllocatePool) F(table, FreePool) F(table, CreateEvent)         \
        F(table, SetTimer) F(table, WaitForEvent) F(table, CloseEvent) F(table, HandleProtocol) F(table, LocateHandle) \
            F(table, LocateDevicePath) F(table, InstallConfigurationTable) F(table, Exit) F(table, ExitBootServices)   \
                F(table, Stall) F(table, DisconnectController) F(table, LocateProtocol)
#define FILL_NATIVE(table, name)                                                                                       \
    (table)->name = reinterpret_cast<decltype((table)->name)>(service_info(service::name).native);
#define FILL_TOKEN(table, name) (table)->name = token(service::name);

// --- Thread on a low stack for run() ---------------------------------------

struct run_context {
    const std::function<void()>* body;
    outcome result;
};

void* run_thread(void* p) {
    auto* c = static_cast<run_context*>(p);
    try {
        (*c->body)();
        c->result.how = outcome::returned;
    } catch (const exited& e) {
        c->result.how = outcome::exit_called;
        c->result.status = e.status;
    } catch (const fake::halted&) {
        c->result.how = outcome::halted;
    } catch (const kernel_entered& k) {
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

FAKEFW_ENTRY(AllocatePages, n_allocate_pages, c32_allocate_pages);
FAKEFW_ENTRY(FreePages, n_free_pages, c32_free_pages);
FAKEFW_ENTRY(GetMemoryMap, n_get_memory_map, c32_get_memory_map);
FAKEFW_ENTRY(AllocatePool, n_allocate_pool, c32_allocate_pool);
FAKEFW_ENTRY(FreePool, n_free_pool, c32_free_pool);
FAKEFW_ENTRY(CreateEvent, n_create_event, c32_create_event);
FAKEFW_ENTRY(SetTimer, n_set_timer, c32_set_timer);
FAKEFW_ENTRY(WaitForEvent, n_wait_for_event, c32_wait_for_event);
FAKEFW_ENTRY(CloseEvent, n_close_event, c32_close_event);
FAKEFW_ENTRY(HandleProtocol, n_handle_protocol, c32_handle_protocol);
FAKEFW_ENTRY(LocateHandle, n_locate_handle, c32_locate_handle);
FAKEFW_ENTRY(InstallConfigurationTable, n_install_configuration_table, c32_install_configuration_table);
FAKEFW_ENTRY(Exit, n_exit, c32_exit);
FAKEFW_ENTRY(ExitBootServices, n_exit_boot_services, c32_exit_boot_services);
FAKEFW_ENTRY(Stall, n_stall, c32_stall);
FAKEFW_ENTRY(DisconnectController, n_disconnect_controller, c32_disconnect_controller);
FAKEFW_ENTRY(LocateProtocol, n_locate_protocol, c32_locate_protocol);

firmware& active() {
    if (g_active == nullptr) throw std::logic_error("firmware call without a fake firmware");
    return *g_active;
}

firmware::firmware(form f, uint64_t pages) : form_(f), pages_(pages) {
    if (g_active != nullptr) throw std::logic_error("one fake firmware at a time");
    void* m = mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("no low memory for the fake firmware");
    base_ = addr(m);
    boot_.page_type.assign(pages_, EfiConventionalMemory);
    low_stack_ = mmap(nullptr, low_stack_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
    if (low_stack_ == MAP_FAILED) throw std::runtime_error("no low stack for the fake firmware");
    g_active = this;

    const bool native = f == form::native;
    con_out_ = alloc_internal(native ? sizeof(efi_simple_text_output_protocol_64_t)
                                     : sizeof(efi_simple_text_output_protocol_32_t));
    con_in_ = alloc_internal(native ? sizeof(efi_simple_text_input_protocol_64_t)
                                    : sizeof(efi_simple_text_input_protocol_32_t));
    config_array_ = alloc_internal(config_capacity * sizeof(efi_config_table_64_t));
    const uint64_t vendor = alloc_internal(32);
    const char16_t vendor_name[] = u"Fake firmware";
    std::memcpy(at<void>(vendor), vendor_name, sizeof(vendor_name));

    if (native) {
        auto* bs = at<efi_boot_services_64_t>(boot_services_ = alloc_internal(sizeof(efi_boot_services_64_t)));
        bs->Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
        bs->Hdr.HeaderSize = sizeof(*bs);
        BOOT_SERVICE_SLOTS(FILL_NATIVE, bs)
        auto* rt = at<efi_runtime_services_64_t>(alloc_internal(sizeof(efi_runtime_services_64_t)));
        rt->Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
        FILL_NATIVE(rt, GetVariable)
        FILL_NATIVE(rt, SetVariable)
        FILL_NATIVE(at<efi_simple_text_output_protocol_64_t>(con_out_), OutputString)
        auto* in = at<efi_simple_text_input_protocol_64_t>(con_in_);
        FILL_NATIVE(in, ReadKeyStroke)
        in->WaitForKey = key_event_;
        auto* st = at<efi_system_table_64_t>(system_table_ = alloc_internal(sizeof(efi_system_table_64_t)));
        st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
        st->Hdr.Revision = (2u << 16) | 70;
        st->Hdr.HeaderSize = sizeof(*st);
        st->FirmwareVendor = vendor;
        st->ConsoleInHandle = new_handle();
        st->ConIn = con_in_;
        st->ConsoleOutHandle = new_handle();
        st->ConOut = con_out_;
        st->StandardErrorHandle = st->ConsoleOutHandle;
        st->StdErr = con_out_;
        st->RuntimeServices = addr(rt);
        st->BootServices = boot_services_;
        st->ConfigurationTable = config_array_;
    } else {
        auto* bs = at<efi_boot_services_32_t>(boot_services_ = alloc_internal(sizeof(efi_boot_services_32_t)));
        bs->Hdr.Signature = 0x56524553544f4f42ull;
        bs->Hdr.HeaderSize = sizeof(*bs);
        auto* slots = reinterpret_cast<uint32_t*>(bs + 0) + sizeof(efi_table_hdr_t) / 4;
        for (uint32_t i = 0; i < (sizeof(*bs) - sizeof(efi_table_hdr_t)) / 4; ++i) slots[i] = token_unused | (i << 4);
        BOOT_SERVICE_SLOTS(FILL_TOKEN, bs)
        auto* rt = at<efi_runtime_services_32_t>(alloc_internal(sizeof(efi_runtime_services_32_t)));
        rt->Hdr.Signature = 0x56524553544e5552ull;
        FILL_TOKEN(rt, GetVariable)
        FILL_TOKEN(rt, SetVariable)
        FILL_TOKEN(at<efi_simple_text_output_protocol_32_t>(con_out_), OutputString)
        auto* in = at<efi_simple_text_input_protocol_32_t>(con_in_);
        FILL_TOKEN(in, ReadKeyStroke)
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

    efi::system_table = system_table_;
    efi::firmware_is_native = native ? 1 : 0;
    efi::efi_thunk32 = native ? nullptr : thunk32;
}

firmware::~firmware() {
    efi::system_table = 0;
    efi::firmware_is_native = 1;
    efi::efi_thunk32 = nullptr;
    g_active = nullptr;
    munmap(at<void>(base_), pages_ * page);
    munmap(low_stack_, low_stack_size);
}

outcome firmware::run(const std::function<void()>& body) {
    run_context c{&body, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, low_stack_, low_stack_size);
    pthread_t t;
    if (pthread_create(&t, &attr, run_thread, &c) != 0) throw std::runtime_error("pthread_create");
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return c.result;
}

// --- Memory --------------------------------------------------------------------

uint64_t firmware::take_pages(uint64_t pages, uint32_t type, uint64_t max_address) {
    if (pages == 0 || pages > pages_) return 0;
    // Highest run of free pages whose last byte is at or below max_address.
    for (uint64_t first = pages_ - pages + 1; first-- > 0;) {
        const uint64_t start = base_ + first * page;
        if (start + pages * page - 1 > max_address) continue;
        bool free_run = true;
        for (uint64_t i = 0; i < pages && free_run; ++i) free_run = boot_.page_type[first + i] == EfiConventionalMemory;
        if (!free_run) continue;
        for (uint64_t i = 0; i < pages; ++i) boot_.page_type[first + i] = type;
        std::memset(at<void>(start), 0xa5, pages * page);  // firmware memory is not zeroed
        ++boot_.map_key;
        return start;
    }
    return 0;
}

uint64_t firmware::alloc_internal(uint64_t size) {
    const uint64_t pages = (size + page - 1) / page;
    const uint64_t a = take_pages(pages ? pages : 1, EfiBootServicesData, ~0ull);
    if (a == 0) throw std::runtime_error("fake firmware memory exhausted");
    std::memset(at<void>(a), 0, (pages ? pages : 1) * page);
    return a;
}

void* firmware::alloc_data(uint64_t size) {
    const uint64_t a = alloc_internal(size);
    boot_.test_pool.push_back(a);
    return at<void>(a);
}

void firmware::reserve_above(uint64_t address) {
    for (uint64_t i = 0; i < pages_; ++i)
        if (base_ + i * page >= address && boot_.page_type[i] == EfiConventionalMemory)
            boot_.page_type[i] = EfiReservedMemoryType;
    ++boot_.map_key;
}

std::vector<efi_memory_desc_t> firmware::memory_map() const {
    std::vector<efi_memory_desc_t> map;
    for (uint64_t i = 0; i < pages_; ++i) {
        if (!map.empty() && map.back().Type == boot_.page_type[i]) {
            ++map.back().NumberOfPages;
            continue;
        }
        efi_memory_desc_t d{};
        d.Type = boot_.page_type[i];
        d.PhysicalStart = base_ + i * page;
        d.NumberOfPages = 1;
        d.Attribute = 0xf;  // UC | WC | WT | WB
        map.push_back(d);
    }
    return map;
}

std::vector<memory_block> firmware::pool_blocks() const {
    std::vector<memory_block> blocks;
    for (const auto& [a, b] : boot_.pool_allocs) blocks.push_back(b);
    return blocks;
}

std::vector<memory_block> firmware::page_blocks() const {
    std::vector<memory_block> blocks;
    for (const auto& [a, b] : boot_.page_allocs) blocks.push_back(b);
    return blocks;
}

efi_status firmware::allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* memory) {
    boot_.page_requests.push_back({type, memory_type, pages, *memory});
    if (memory_type > EfiUnacceptedMemoryType && memory_type < 0x70000000u) return EFI_INVALID_PARAMETER;
    uint64_t a = 0;
    switch (type) {
        case AllocateAnyPages: a = take_pages(pages, memory_type, ~0ull); break;
        case AllocateMaxAddress: a = take_pages(pages, memory_type, *memory); break;
        case AllocateAddress: {
            if (*memory % page != 0 || *memory < base_ || *memory + pages * page > memory_end()) return EFI_NOT_FOUND;
            const uint64_t first = (*memory - base_) / page;
            for (uint64_t i = 0; i < pages; ++i)
                if (boot_.page_type[first + i] != EfiConventionalMemory) return EFI_NOT_FOUND;
            for (uint64_t i = 0; i < pages; ++i) boot_.page_type[first + i] = memory_type;
            ++boot_.map_key;
            a = *memory;
            break;
        }
        default: return EFI_INVALID_PARAMETER;
    }
    if (a == 0) return EFI_NOT_FOUND;
    boot_.page_allocs[a] = {a, pages, memory_type};
    *memory = a;
    return EFI_SUCCESS;
}

efi_status firmware::free_pages(uint64_t memory, uint64_t pages) {
    boot_.page_frees.push_back({memory, pages});
    auto it = boot_.page_allocs.find(memory);
    if (it == boot_.page_allocs.end() || it->second.pages != pages) {
        misused("FreePages of memory that AllocatePages did not return");
        return EFI_NOT_FOUND;
    }
    const uint64_t first = (memory - base_) / page;
    for (uint64_t i = 0; i < pages; ++i) boot_.page_type[first + i] = EfiConventionalMemory;
    boot_.page_allocs.erase(it);
    ++boot_.map_key;
    return EFI_SUCCESS;
}

efi_status firmware::get_memory_map(uint64_t* map_size, void* map, uint64_t* key, uint64_t* dsize, uint32_t* version) {
    if (map_size == nullptr) return EFI_INVALID_PARAMETER;
    const auto descriptors = boot_.map_source ? boot_.map_source() : memory_map();
    const uint64_t needed = descriptors.size() * boot_.descriptor_size;
    if (dsize != nullptr) *dsize = boot_.descriptor_size;
    if (version != nullptr) *version = 1;
    if (*map_size < needed || map == nullptr) {
        *map_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<uint8_t*>(map);
    for (size_t i = 0; i < descriptors.size(); ++i) {
        std::memset(out + i * boot_.descriptor_size, 0, boot_.descriptor_size);
        std::memcpy(out + i * boot_.descriptor_size, &descriptors[i], sizeof(efi_memory_desc_t));
    }
    *map_size = needed;
    if (key != nullptr) *key = boot_.map_key;
    return EFI_SUCCESS;
}

efi_status firmware::allocate_pool(uint32_t type, uint64_t size, uint64_t* buffer) {
    boot_.pool_types.push_back(type);
    if (type > EfiUnacceptedMemoryType && type < 0x70000000u) return EFI_INVALID_PARAMETER;
    const uint64_t pages = size == 0 ? 1 : (size + page - 1) / page;
    const uint64_t a = take_pages(pages, type, ~0ull);
    if (a == 0) return EFI_OUT_OF_RESOURCES;
    boot_.pool_allocs[a] = {a, pages, type};
    *buffer = a;
    return EFI_SUCCESS;
}

efi_status firmware::free_pool(uint64_t buffer) {
    auto it = boot_.pool_allocs.find(buffer);
    if (it == boot_.pool_allocs.end()) {
        misused("FreePool of memory that AllocatePool did not return");
        return EFI_INVALID_PARAMETER;
    }
    const uint64_t first = (buffer - base_) / page;
    for (uint64_t i = 0; i < it->second.pages; ++i) boot_.page_type[first + i] = EfiConventionalMemory;
    boot_.pool_allocs.erase(it);
    ++boot_.map_key;
    return EFI_SUCCESS;
}

// --- Events, timer and keys ------------------------------------------------------

efi_status firmware::create_event(uint32_t type, uint64_t, uint64_t notify, uint64_t* event) {
    if ((type & EVT_TIMER) == 0 && notify == 0) return EFI_INVALID_PARAMETER;
    boot_.next_event += 0x10;
    boot_.events[boot_.next_event] = {type, std::nullopt};
    *event = boot_.next_event;
    return EFI_SUCCESS;
}

efi_status firmware::set_timer(uint64_t e, uint32_t type, uint64_t trigger) {
    auto it = boot_.events.find(e);
    if (it == boot_.events.end() || (it->second.type & EVT_TIMER) == 0) {
        misused("SetTimer on an unknown event");
        return EFI_INVALID_PARAMETER;
    }
    boot_.timer_requests.push_back(trigger);
    if (type == TimerCancel)
        it->second.deadline_100ns.reset();
    else
        it->second.deadline_100ns = boot_.clock_100ns + trigger;
    return EFI_SUCCESS;
}

efi_status firmware::wait_for_event(const std::vector<uint64_t>& list, uint64_t* index) {
    if (list.empty()) return EFI_INVALID_PARAMETER;
    std::optional<uint64_t> best_time;
    uint64_t best = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        std::optional<uint64_t> when;
        if (list[i] == key_event_) {
            if (!console_.keys.empty()) when = std::max(boot_.clock_100ns, console_.keys.front().at_100ns);
        } else {
            auto it = boot_.events.find(list[i]);
            if (it == boot_.events.end()) {
                misused("WaitForEvent on an unknown event");
                return EFI_INVALID_PARAMETER;
            }
            when = it->second.deadline_100ns;
        }
        if (when && (!best_time || *when < *best_time)) {
            best_time = when;
            best = i;
        }
    }
    if (!best_time) {
        misused("WaitForEvent on events that never signal");
        return EFI_DEVICE_ERROR;
    }
    boot_.clock_100ns = *best_time;
    if (list[best] != key_event_) boot_.events[list[best]].deadline_100ns.reset();
    *index = best;
    return EFI_SUCCESS;
}

efi_status firmware::close_event(uint64_t e) {
    if (boot_.events.erase(e) == 0) {
        misused("CloseEvent on an unknown event");
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

efi_status firmware::stall(uint64_t us) {
    boot_.clock_100ns += us * 10;
    return EFI_SUCCESS;
}

// --- Handles, protocols, configuration tables ---------------------------------

uint64_t firmware::new_handle() {
    const uint64_t h = alloc_internal(16);
    boot_.protocols[h];
    return h;
}

void firmware::add_protocol(uint64_t handle, const efi_guid_t& guid, uint64_t interface) {
    boot_.protocols[handle].push_back({guid, interface});
}

uint64_t firmware::add_loaded_image(uint64_t handle, const void* options, uint32_t size) {
    uint64_t options_address = 0;
    if (options != nullptr) {
        // The options (8-byte aligned) end within 8 bytes of an inaccessible page.
        const uint64_t pages = (size + page - 1) / page + 1;
        const uint64_t a = take_pages(pages, EfiBootServicesData, ~0ull);
        if (a == 0) throw std::runtime_error("fake firmware memory exhausted");
        const uint64_t guard = a + (pages - 1) * page;
        options_address = (guard - size) & ~7ull;
        std::memcpy(at<void>(options_address), options, size);
        mprotect(at<void>(guard), page, PROT_NONE);
        boot_.page_type[(guard - base_) / page] = EfiUnusableMemory;
    }
    uint64_t image;
    if (form_ == form::native) {
        auto* li = static_cast<efi_loaded_image_64_t*>(alloc_data(sizeof(efi_loaded_image_64_t)));
        li->Revision = 0x1000;
        li->SystemTable = system_table_;
        li->LoadOptionsSize = size;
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
    auto it = boot_.protocols.find(handle);
    if (it == boot_.protocols.end()) return EFI_INVALID_PARAMETER;
    for (const auto& [g, i] : it->second) {
        if (same_guid(g, *guid)) {
            *iface = i;
            return EFI_SUCCESS;
        }
    }
    return EFI_UNSUPPORTED;
}

efi_status firmware::locate_handle(uint32_t search, const efi_guid_t* guid, std::vector<uint64_t>* found) {
    constexpr uint32_t by_protocol = 2;
    if (search != by_protocol || guid == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto& [h, list] : boot_.protocols)
        for (const auto& [g, i] : list)
            if (same_guid(g, *guid)) {
                found->push_back(h);
                break;
            }
    return found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

efi_status firmware::locate_protocol(const efi_guid_t* guid, uint64_t* iface) {
    for (const auto& [h, list] : boot_.protocols)
        for (const auto& [g, i] : list)
            if (same_guid(g, *guid)) {
                *iface = i;
                return EFI_SUCCESS;
            }
    return EFI_NOT_FOUND;
}

void firmware::rebuild_config_array() {
    if (boot_.config.size() > config_capacity) throw std::runtime_error("too many configuration tables");
    if (form_ == form::native) {
        auto* e = at<efi_config_table_64_t>(config_array_);
        for (size_t i = 0; i < boot_.config.size(); ++i) e[i] = {boot_.config[i].first, boot_.config[i].second};
        at<efi_system_table_64_t>(system_table_)->NumberOfTableEntries = boot_.config.size();
    } else {
        auto* e = at<efi_config_table_32_t>(config_array_);
        for (size_t i = 0; i < boot_.config.size(); ++i)
            e[i] = {boot_.config[i].first, static_cast<uint32_t>(boot_.config[i].second)};
        at<efi_system_table_32_t>(system_table_)->NumberOfTableEntries = static_cast<uint32_t>(boot_.config.size());
    }
}

void firmware::add_config_table(const efi_guid_t& guid, uint64_t table) {
    boot_.config.push_back({guid, table});
    rebuild_config_array();
}

std::optional<uint64_t> firmware::config_table(const efi_guid_t& guid) const {
    for (const auto& [g, t] : boot_.config)
        if (same_guid(g, guid)) return t;
    return std::nullopt;
}

efi_status firmware::install_configuration_table(const efi_guid_t* guid, uint64_t table) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < boot_.config.size(); ++i) {
        if (!same_guid(boot_.config[i].first, *guid)) continue;
        if (table == 0)
            boot_.config.erase(boot_.config.begin() + static_cast<long>(i));
        else
            boot_.config[i].second = table;
        rebuild_config_array();
        return EFI_SUCCESS;
    }
    if (table == 0) return EFI_NOT_FOUND;
    boot_.config.push_back({*guid, table});
    rebuild_config_array();
    return EFI_SUCCESS;
}

// --- Exit, console, the rest -----------------------------------------------------

efi_status firmware::exit(uint64_t handle, efi_status status, uint64_t arrived) {
    boot_.exit_arrived = arrived;
    throw exited{handle, status};
}

efi_status firmware::exit_boot_services(uint64_t, uint64_t key) {
    if (key != boot_.map_key) return EFI_INVALID_PARAMETER;
    boot_.exited = true;
    return EFI_SUCCESS;
}

efi_status firmware::disconnect_controller(uint64_t controller) {
    if (!boot_.protocols.count(controller)) return EFI_INVALID_PARAMETER;
    boot_.disconnected.push_back(controller);
    return EFI_SUCCESS;
}

// --- Protocol instances -------------------------------------------------------

uint64_t firmware::protocol_instance(const std::vector<service>& members, unsigned slots, uint64_t offset) {
    const bool native = form_ == form::native;
    const uint64_t instance = alloc_internal(offset + slots * (native ? 8 : 4));
    for (unsigned i = 0; i < slots; ++i) {
        const service m = i < members.size() ? members[i] : no_member;
        if (native) {
            *at<uint64_t>(instance + offset + 8 * i) = m == no_member ? 0 : addr(service_info(m).native);
        } else {
            *at<uint32_t>(instance + offset + 4 * i) = m == no_member ? token_unused | (i << 4) : token(m);
        }
    }
    return instance;
}

void firmware::set_firmware_vendor(const std::optional<std::u16string>& vendor) {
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

void firmware::fail(service s, unsigned nth, efi_status status) {
    faults_.push_back({s, calls_[static_cast<int>(s)] + nth, status});
}

bool firmware::faulted(service s, efi_status* status) {
    const unsigned n = ++calls_[static_cast<int>(s)];
    call_log_.push_back(s);
    if (boot_.exited && s != service::GetVariable && s != service::SetVariable)
        misused(std::string(service_name(s)) + " after ExitBootServices");
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->s == s && it->at_call == n) {
            *status = it->status;
            faults_.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace fakefw

// The stub's jump to the kernel proper ends the run.
namespace efi {
void enter_kernel_proper(uint64_t entry, boot::boot_params* bp) {
    throw fakefw::kernel_entered{entry, reinterpret_cast<uint64_t>(bp)};
}
}  // namespace efi
