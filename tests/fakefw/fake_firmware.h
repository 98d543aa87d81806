#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apple_unit.h"
#include "device_path_text_unit.h"
#include "efi/guids.h"
#include "efi/protocols.h"
#include "efi/tables.h"
#include "efi/types.h"
#include "file_system_unit.h"
#include "graphics_unit.h"
#include "load_file2_unit.h"
#include "memory_attributes_unit.h"
#include "pci_io_unit.h"
#include "rng_unit.h"
#include "smbios_unit.h"
#include "tcg2_unit.h"
#include "type_names.h"
#include "units.h"

// Hosted fake UEFI firmware for the stub's unit tests. One instance at a
// time is active; its constructor points the stub's firmware-call layer
// (efi::system_table, efi::firmware_is_native, efi::efi_thunk32) at it.
//
// Both calling forms: `form::native` gives 64-bit tables of ms_abi
// functions; `form::thunk32` gives 32-bit tables whose function members are
// tokens that the host stand-in for the mixed-mode thunk interprets, taking
// 32-bit argument words, storing pointer-wide out-values with 32-bit stores
// (a stale high half stays stale) and answering 32-bit statuses.
//
// Everything the firmware hands out (tables, pool, pages, handles) lies in
// one region below 2 GiB. Stub code that uses the 32-bit form must run via
// run(), on a stack in low memory, in a non-PIE test executable, so that
// every pointer it passes fits a 32-bit word.
//
// The firmware itself answers the boot services (boot_services.cpp,
// device_paths.cpp), the runtime services (runtime_services.cpp) and the
// console (console.cpp); each protocol is a unit (units.h) reached through
// its accessor, e.g. fw.rng().add(bytes), fw.rng().state.requests.
namespace fakefw {

enum class form { native, thunk32 };

// Thrown by Exit, caught by run().
struct exited {
    uint64_t image_handle;
    efi::efi_status status;
};

// How a run() ended.
struct outcome {
    enum kind { returned, exit_called, halted, failed, entered_kernel } how;
    efi::efi_status status = 0;       // exit_called: the status Exit received (widened)
    std::string error;                // failed: what went wrong
    uint64_t kernel_entry = 0;        // entered_kernel: where the stub jumped
    uint64_t kernel_boot_params = 0;  // entered_kernel: RSI at the jump
};

// Thrown by the host efi::enter_kernel_proper, caught by run().
struct kernel_entered {
    uint64_t entry;
    uint64_t boot_params;
};

struct memory_block {
    uint64_t address;
    uint64_t pages;
    fake::efi_type type;
};

class firmware {
public:
    explicit firmware(form f, uint64_t pages = 2048);
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    [[nodiscard]] form calling_form() const { return form_; }
    [[nodiscard]] uint64_t system_table() const { return system_table_; }

    // Runs stub code on a stack below 4 GiB; Exit, arch::hlt and escaped
    // exceptions end it.
    outcome run(const std::function<void()>& body);

    // --- The protocol units -------------------------------------------
#define FAKEFW_UNIT_ACCESSOR(name)                                                                                     \
    name##_unit& name() { return name##_; }
    FAKEFW_UNITS(FAKEFW_UNIT_ACCESSOR)
#undef FAKEFW_UNIT_ACCESSOR

    // --- Memory -------------------------------------------------------
    [[nodiscard]] uint64_t memory_base() const { return base_; }
    [[nodiscard]] uint64_t memory_end() const { return base_ + pages_ * efi::EFI_PAGE_SIZE; }
    // Test data in firmware memory (EfiBootServicesData, in the map).
    void* alloc_data(uint64_t size);
    // Makes the pages from `address` up unavailable, as if taken.
    void reserve_above(uint64_t address);
    // Descriptor stride the map reports (default 48: larger than the record).
    void set_descriptor_size(uint64_t size) { boot_.descriptor_size = size; }
    [[nodiscard]] uint64_t map_key() const { return boot_.map_key; }
    [[nodiscard]] std::vector<efi::efi_memory_desc_t> memory_map() const;
    // Pool blocks still allocated that the test did not make.
    [[nodiscard]] std::vector<memory_block> pool_blocks() const;
    [[nodiscard]] std::vector<memory_block> page_blocks() const;
    // GetMemoryMap reports what `source` gives instead of the real pages
    // (pool and page allocations still come from the real pages).
    void set_memory_map_source(std::function<std::vector<efi::efi_memory_desc_t>()> source) {
        boot_.map_source = std::move(source);
    }

    // --- Tables, handles, protocols, device paths -----------------------
    void add_config_table(const efi::efi_guid_t& guid, uint64_t table);
    [[nodiscard]] std::optional<uint64_t> config_table(const efi::efi_guid_t& guid) const;
    [[nodiscard]] std::vector<std::pair<efi::efi_guid_t, uint64_t>> config_tables() const { return boot_.config; }
    [[nodiscard]] uint64_t new_handle();
    void add_protocol(uint64_t handle, const efi::efi_guid_t& guid, uint64_t interface);
    // A loaded-image protocol in the firmware's layout on `handle`, with
    // load options copied into firmware memory (size as given, so it may be
    // odd). Returns the protocol's address.
    uint64_t add_loaded_image(uint64_t handle, const void* options, uint32_t size);
    // The DeviceHandle of a loaded-image protocol made by add_loaded_image.
    void set_device_handle(uint64_t loaded_image, uint64_t device);
    // The device path of `handle` (its nodes without the end node, not
    // empty), matched by LocateDevicePath.
    void set_device_path(uint64_t handle, std::vector<uint8_t> nodes);
    // The system table's FirmwareVendor (nullopt: a null pointer).
    void set_firmware_vendor(const std::optional<std::u16string>& vendor);
    // An instance of `slots` members (after `offset` header bytes) in the
    // firmware's layout; members[i] fills slot i, no_member leaves it empty.
    uint64_t protocol_instance(const std::vector<service>& members, unsigned slots, uint64_t offset = 0);
    // Zeroed firmware memory for the firmware's own records.
    uint64_t alloc_internal(uint64_t size);

    // --- UEFI variables -------------------------------------------------
    void set_variable(const std::u16string& name, const efi::efi_guid_t& vendor, uint32_t attributes,
                      const std::vector<uint8_t>& data);
    // GetVariable reports `size` bytes for the variable, more than it holds
    // (a variable too large to keep here).
    void set_variable_size(const std::u16string& name, const efi::efi_guid_t& vendor, uint64_t size);
    [[nodiscard]] std::optional<std::vector<uint8_t>> variable(const std::u16string& name,
                                                               const efi::efi_guid_t& vendor) const;
    // Names of the variables GetVariable was asked for, in order.
    [[nodiscard]] const std::vector<std::u16string>& variable_reads() const { return runtime_.reads; }

    // --- Console ----------------------------------------------------------
    // Everything written through ConOut, UTF-16 converted to UTF-8
    // (unpaired surrogates as U+FFFD).
    [[nodiscard]] std::string console_text() const;
    // Each OutputString call's units.
    [[nodiscard]] const std::vector<std::u16string>& output_calls() const { return console_.output; }
    void clear_console() { console_.output.clear(); }
    // A key that becomes readable after `after_us` microseconds.
    void queue_key(efi::efi_input_key_t key, uint64_t after_us = 0);
    [[nodiscard]] uint64_t clock_us() const { return boot_.clock_100ns / 10; }
    void remove_con_in();

    // --- Faults and call records -------------------------------------
    // The nth call (1 = the next) of `s` from now returns `status` and does
    // nothing else (Exit then returns instead of leaving).
    void fail(service s, unsigned nth, efi::efi_status status);
    [[nodiscard]] unsigned calls(service s) const { return calls_[static_cast<int>(s)]; }
    // Every service entry in order.
    [[nodiscard]] const std::vector<service>& call_log() const { return call_log_; }
    // Calls that broke the firmware's rules (bad handles, frees of unknown
    // memory, events left open); empty when the stub behaved.
    [[nodiscard]] const std::vector<std::string>& misuse() const { return misuse_; }
    // Fault check and call count for one entry into `s`.
    bool faulted(service s, efi::efi_status* status);
    void misused(const std::string& what) { misuse_.push_back(what); }

    struct allocate_request {
        uint32_t type;
        fake::efi_type memory_type;
        uint64_t pages;
        uint64_t max_address;
    };
    [[nodiscard]] const std::vector<allocate_request>& page_requests() const { return boot_.page_requests; }
    struct free_request {
        uint64_t address;
        uint64_t pages;
    };
    [[nodiscard]] const std::vector<free_request>& page_frees() const { return boot_.page_frees; }
    [[nodiscard]] const std::vector<fake::efi_type>& pool_types() const { return boot_.pool_types; }
    [[nodiscard]] const std::vector<uint64_t>& timer_requests() const { return boot_.timer_requests; }
    [[nodiscard]] unsigned open_events() const { return static_cast<unsigned>(boot_.events.size()); }
    // The ExitStatus argument as it arrived (a 32-bit word in that form).
    [[nodiscard]] std::optional<uint64_t> exit_status_arrived() const { return boot_.exit_arrived; }
    [[nodiscard]] bool boot_services_exited() const { return boot_.exited; }
    [[nodiscard]] std::vector<uint64_t> disconnected() const { return boot_.disconnected; }

    // --- The services, in 64-bit terms (the adaptors of both forms call these)
    efi::efi_status allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* memory);
    efi::efi_status free_pages(uint64_t memory, uint64_t pages);
    efi::efi_status get_memory_map(uint64_t* map_size, void* map, uint64_t* key, uint64_t* dsize, uint32_t* version);
    efi::efi_status allocate_pool(uint32_t type, uint64_t size, uint64_t* buffer);
    efi::efi_status free_pool(uint64_t buffer);
    efi::efi_status create_event(uint32_t type, uint64_t tpl, uint64_t notify, uint64_t* event);
    efi::efi_status set_timer(uint64_t event, uint32_t type, uint64_t trigger);
    efi::efi_status wait_for_event(const std::vector<uint64_t>& events, uint64_t* index);
    efi::efi_status close_event(uint64_t event);
    efi::efi_status handle_protocol(uint64_t handle, const efi::efi_guid_t* guid, uint64_t* iface);
    efi::efi_status locate_handle(uint32_t search, const efi::efi_guid_t* guid, std::vector<uint64_t>* found);
    efi::efi_status locate_device_path(const efi::efi_guid_t* guid, uint64_t* path, uint64_t* device);
    efi::efi_status locate_protocol(const efi::efi_guid_t* guid, uint64_t* iface);
    efi::efi_status install_configuration_table(const efi::efi_guid_t* guid, uint64_t table);
    efi::efi_status exit(uint64_t handle, efi::efi_status status, uint64_t arrived);
    efi::efi_status exit_boot_services(uint64_t handle, uint64_t key);
    efi::efi_status stall(uint64_t us);
    efi::efi_status disconnect_controller(uint64_t controller);
    efi::efi_status get_variable(const efi::char16* name, const efi::efi_guid_t* vendor, uint32_t* attributes,
                                 uint64_t* size, void* data);
    efi::efi_status set_variable_service(const efi::char16* name, const efi::efi_guid_t* vendor, uint32_t attributes,
                                         uint64_t size, const void* data);
    efi::efi_status output_string(uint64_t self, const efi::char16* s);
    efi::efi_status read_key_stroke(uint64_t self, efi::efi_input_key_t* key);

private:
    // Boot services: memory, events and the timer clock, handles,
    // configuration tables, device paths, the exit.
    struct event {
        uint32_t type;
        std::optional<uint64_t> deadline_100ns;
    };
    struct boot_record {
        std::vector<uint32_t> page_type;  // per page
        std::map<uint64_t, memory_block> page_allocs;
        std::map<uint64_t, memory_block> pool_allocs;
        std::vector<uint64_t> test_pool;  // blocks made by alloc_data
        uint64_t map_key = 1;
        uint64_t descriptor_size = 48;
        std::function<std::vector<efi::efi_memory_desc_t>()> map_source;
        std::vector<allocate_request> page_requests;
        std::vector<free_request> page_frees;
        std::vector<fake::efi_type> pool_types;
        uint64_t next_event = 0x7000;
        std::map<uint64_t, event> events;
        std::vector<uint64_t> timer_requests;
        uint64_t clock_100ns = 0;
        std::map<uint64_t, std::vector<std::pair<efi::efi_guid_t, uint64_t>>> protocols;
        std::map<uint64_t, std::vector<uint8_t>> device_paths;  // by handle
        std::vector<std::pair<efi::efi_guid_t, uint64_t>> config;
        std::optional<uint64_t> exit_arrived;
        bool exited = false;
        std::vector<uint64_t> disconnected;
    };
    // Runtime services: the variable store.
    struct variable_entry {
        std::u16string name;
        efi::efi_guid_t vendor;
        uint32_t attributes;
        std::vector<uint8_t> data;
        uint64_t reported_size = 0;  // when larger than data
    };
    struct runtime_record {
        std::vector<variable_entry> variables;
        std::vector<std::u16string> reads;
    };
    // Console: ConOut's text and ConIn's keys.
    struct key_entry {
        efi::efi_input_key_t key;
        uint64_t at_100ns;
    };
    struct console_record {
        std::vector<std::u16string> output;
        std::vector<key_entry> keys;
    };
    struct fault {
        service s;
        unsigned at_call;
        efi::efi_status status;
    };

    uint64_t take_pages(uint64_t pages, uint32_t type, uint64_t max_address);
    void build_tables();
    void rebuild_config_array();
    variable_entry* find_variable(const std::u16string& name, const efi::efi_guid_t& vendor);

    form form_;
    uint64_t pages_;
    uint64_t base_ = 0;
    void* low_stack_ = nullptr;
    // The tables and the console protocols in firmware memory.
    uint64_t system_table_ = 0;
    uint64_t boot_services_ = 0;
    uint64_t con_out_ = 0;
    uint64_t con_in_ = 0;
    uint64_t key_event_ = 0x5e5e;
    uint64_t config_array_ = 0;

    boot_record boot_;
    runtime_record runtime_;
    console_record console_;
    unsigned calls_[static_cast<int>(service::count)] = {};
    std::vector<fault> faults_;
    std::vector<std::string> misuse_;
    std::vector<service> call_log_;

#define FAKEFW_UNIT_MEMBER(name) name##_unit name##_{*this};
    FAKEFW_UNITS(FAKEFW_UNIT_MEMBER)
#undef FAKEFW_UNIT_MEMBER
};

// The active instance (the services have no context argument).
firmware& active();

std::string utf16_to_utf8(const std::u16string& s);
std::u16string utf8_to_utf16(const std::string& s);
std::string guid_text(const efi::efi_guid_t& g);

// Device-path nodes for tests: a media file-path node, a vendor hardware node.
std::vector<uint8_t> file_path_node(const std::u16string& path);
std::vector<uint8_t> vendor_hardware_node(uint8_t tag);

}  // namespace fakefw
