#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "efi/tables.h"
#include "efi/types.h"
#include "type_names.h"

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
namespace fakefw {

enum class form { native, thunk32 };

enum class service {
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    CloseEvent,
    HandleProtocol,
    LocateHandle,
    LocateDevicePath,
    InstallConfigurationTable,
    Exit,
    ExitBootServices,
    Stall,
    DisconnectController,
    LocateProtocol,
    GetVariable,
    SetVariable,
    OutputString,
    ReadKeyStroke,
    GetRNG,
    SetMemoryAttributes,
    ClearMemoryAttributes,
    GetMemorySpaceDescriptor,
    SetMemorySpaceAttributes,
    AcceptMemory,
    PciGetLocation,
    PciRead,
    PciWrite,
    QueryMode,
    SetMode,
    UgaGetMode,
    // Initial RAM disk and measurement (fake_media.cpp).
    LoadFile,
    ConvertTextToDevicePath,
    OpenVolume,
    FileOpen,
    FileClose,
    FileRead,
    FileGetInfo,
    GetEventLog,
    HashLogExtendEvent,
    MapPcrToMrIndex,
    // PCI option ROMs, Apple protocols, SMBIOS.
    AppleGetProperties,
    AppleSetOsVersion,
    AppleSetOsVendor,
    SmbiosGetNext,
    count
};
const char* service_name(service s);

// Thrown by Exit, caught by run().
struct exited {
    uint64_t image_handle;
    efi::efi_status status;
};

// How a run() ended.
struct outcome {
    enum kind { returned, exit_called, halted, failed, entered_kernel } how;
    efi::efi_status status = 0;  // exit_called: the status Exit received (widened)
    std::string error;           // failed: what went wrong
    uint64_t kernel_entry = 0;   // entered_kernel: where the stub jumped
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

    // --- Memory -------------------------------------------------------
    [[nodiscard]] uint64_t memory_base() const { return base_; }
    [[nodiscard]] uint64_t memory_end() const { return base_ + pages_ * efi::EFI_PAGE_SIZE; }
    // Test data in firmware memory (EfiBootServicesData, in the map).
    void* alloc_data(uint64_t size);
    // Makes the pages from `address` up unavailable, as if taken.
    void reserve_above(uint64_t address);
    // Descriptor stride the map reports (default 48: larger than the record).
    void set_descriptor_size(uint64_t size) { descriptor_size_ = size; }
    [[nodiscard]] uint64_t map_key() const { return map_key_; }
    [[nodiscard]] std::vector<efi::efi_memory_desc_t> memory_map() const;
    // Pool blocks still allocated that the test did not make.
    [[nodiscard]] std::vector<memory_block> pool_blocks() const;
    [[nodiscard]] std::vector<memory_block> page_blocks() const;

    // --- Tables and protocols -------------------------------------------
    void add_config_table(const efi::efi_guid_t& guid, uint64_t table);
    [[nodiscard]] std::optional<uint64_t> config_table(const efi::efi_guid_t& guid) const;
    [[nodiscard]] std::vector<std::pair<efi::efi_guid_t, uint64_t>> config_tables() const;
    [[nodiscard]] uint64_t new_handle();
    void add_protocol(uint64_t handle, const efi::efi_guid_t& guid, uint64_t interface);
    // A loaded-image protocol in the firmware's layout on `handle`, with
    // load options copied into firmware memory (size as given, so it may be
    // odd). Returns the protocol's address.
    uint64_t add_loaded_image(uint64_t handle, const void* options, uint32_t size);
    void remove_con_in();
    // UEFI variables.
    void set_variable(const std::u16string& name, const efi::efi_guid_t& vendor,
                      uint32_t attributes, const std::vector<uint8_t>& data);
    [[nodiscard]] std::optional<std::vector<uint8_t>> variable(const std::u16string& name,
                                                               const efi::efi_guid_t& vendor) const;

    // --- Console ----------------------------------------------------------
    // Everything written through ConOut, UTF-16 converted to UTF-8
    // (unpaired surrogates as U+FFFD).
    [[nodiscard]] std::string console_text() const;
    // Each OutputString call's units.
    [[nodiscard]] const std::vector<std::u16string>& output_calls() const { return output_; }
    void clear_console() { output_.clear(); }
    // A key that becomes readable after `after_us` microseconds.
    void queue_key(efi::efi_input_key_t key, uint64_t after_us = 0);
    [[nodiscard]] uint64_t clock_us() const { return clock_100ns_ / 10; }

    // --- Faults and call records -------------------------------------
    // The nth call (1 = the next) of `s` from now returns `status` and does
    // nothing else (Exit then returns instead of leaving).
    void fail(service s, unsigned nth, efi::efi_status status);
    [[nodiscard]] unsigned calls(service s) const { return calls_[static_cast<int>(s)]; }
    // Calls that broke the firmware's rules (bad handles, frees of unknown
    // memory, events left open); empty when the stub behaved.
    [[nodiscard]] const std::vector<std::string>& misuse() const { return misuse_; }

    struct allocate_request {
        uint32_t type;
        fake::efi_type memory_type;
        uint64_t pages;
        uint64_t max_address;
    };
    [[nodiscard]] const std::vector<allocate_request>& page_requests() const { return page_requests_; }
    struct free_request {
        uint64_t address;
        uint64_t pages;
    };
    [[nodiscard]] const std::vector<free_request>& page_frees() const { return page_frees_; }
    [[nodiscard]] const std::vector<fake::efi_type>& pool_types() const { return pool_types_; }
    [[nodiscard]] const std::vector<uint64_t>& timer_requests() const { return timer_requests_; }
    [[nodiscard]] unsigned open_events() const { return static_cast<unsigned>(events_.size()); }
    // The ExitStatus argument as it arrived (a 32-bit word in that form).
    [[nodiscard]] std::optional<uint64_t> exit_status_arrived() const { return exit_arrived_; }
    [[nodiscard]] bool boot_services_exited() const { return boot_services_exited_; }
    [[nodiscard]] std::vector<uint64_t> disconnected() const { return disconnected_; }

    // --- The services, in 64-bit terms (the adaptors of both forms call these)
    efi::efi_status allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* memory);
    efi::efi_status free_pages(uint64_t memory, uint64_t pages);
    efi::efi_status get_memory_map(uint64_t* map_size, void* map, uint64_t* key, uint64_t* dsize,
                                   uint32_t* version);
    efi::efi_status allocate_pool(uint32_t type, uint64_t size, uint64_t* buffer);
    efi::efi_status free_pool(uint64_t buffer);
    efi::efi_status create_event(uint32_t type, uint64_t tpl, uint64_t notify, uint64_t* event);
    efi::efi_status set_timer(uint64_t event, uint32_t type, uint64_t trigger);
    efi::efi_status wait_for_event(const std::vector<uint64_t>& events, uint64_t* index);
    efi::efi_status close_event(uint64_t event);
    efi::efi_status handle_protocol(uint64_t handle, const efi::efi_guid_t* guid, uint64_t* iface);
    efi::efi_status locate_handle(uint32_t search, const efi::efi_guid_t* guid, uint64_t* size,
                                  std::vector<uint64_t>* found);
    efi::efi_status locate_protocol(const efi::efi_guid_t* guid, uint64_t* iface);
    efi::efi_status install_configuration_table(const efi::efi_guid_t* guid, uint64_t table);
    efi::efi_status exit(uint64_t handle, efi::efi_status status, uint64_t arrived);
    efi::efi_status exit_boot_services(uint64_t handle, uint64_t key);
    efi::efi_status stall(uint64_t us);
    efi::efi_status disconnect_controller(uint64_t controller);
    efi::efi_status output_string(uint64_t self, const efi::char16* s);
    efi::efi_status read_key_stroke(uint64_t self, efi::efi_input_key_t* key);
    efi::efi_status get_variable(const efi::char16* name, const efi::efi_guid_t* vendor,
                                 uint32_t* attributes, uint64_t* size, void* data);
    efi::efi_status set_variable_service(const efi::char16* name, const efi::efi_guid_t* vendor,
                                         uint32_t attributes, uint64_t size, const void* data);

    // Fault check and call count for one entry into `s`.
    bool faulted(service s, efi::efi_status* status);
    void misused(const std::string& what) { misuse_.push_back(what); }
    [[nodiscard]] uint64_t con_out() const { return con_out_; }
    [[nodiscard]] uint64_t con_in() const { return con_in_; }
    [[nodiscard]] uint64_t key_event() const { return key_event_; }

    // --- Protocols of kernel placement and of the exit (both forms) ------
    // EFI_RNG_PROTOCOL on a new handle; GetRNG fills buffers from `bytes`,
    // repeated. Returns the instance.
    uint64_t add_rng_protocol(std::vector<uint8_t> bytes);
    [[nodiscard]] const std::vector<uint64_t>& rng_requests() const { return rng_requests_; }
    // GUID text of each GetRNG call's algorithm ("" for the default).
    [[nodiscard]] const std::vector<std::string>& rng_algorithms() const { return rng_algorithms_; }
    // GetRNG answers EFI_UNSUPPORTED for EFI_RNG_ALGORITHM_RAW.
    void set_rng_raw_unsupported() { rng_raw_unsupported_ = true; }
    // Names of the variables GetVariable was asked for, in order.
    [[nodiscard]] const std::vector<std::u16string>& variable_reads() const { return variable_reads_; }

    // --- Graphics output and UGA draw (both forms) ---------------------
    struct gop_mode {
        uint32_t width;
        uint32_t height;
        uint32_t pixel_format;
        uint32_t masks[4];  // red, green, blue, reserved
        uint32_t pixels_per_line;
        bool query_fails = false;
        bool query_gives_no_info = false;  // success with a null Info pointer
    };
    // EFI_GRAPHICS_OUTPUT_PROTOCOL on `handle` with these modes, `current`
    // set; QueryMode hands out pool buffers. Returns the instance.
    uint64_t add_gop(uint64_t handle, std::vector<gop_mode> modes, uint32_t current,
                     uint64_t frame_buffer_base, uint64_t frame_buffer_size);
    // The instance's current mode number (SetMode changes it).
    [[nodiscard]] uint32_t gop_current(uint64_t instance) const;
    [[nodiscard]] const std::vector<uint32_t>& set_mode_calls() const { return set_mode_calls_; }
    void fail_set_mode() { set_mode_fails_ = true; }
    // EFI_UGA_DRAW_PROTOCOL on `handle` whose GetMode answers `status` and
    // this resolution.
    uint64_t add_uga(uint64_t handle, uint32_t width, uint32_t height, efi::efi_status status = 0);
    // EFI_MEMORY_ATTRIBUTE_PROTOCOL on a new handle; returns the instance.
    uint64_t add_memory_attribute_protocol();
    struct attribute_call {
        service s;  // SetMemoryAttributes, ClearMemoryAttributes or SetMemorySpaceAttributes
        uint64_t base;
        uint64_t length;
        uint64_t attributes;
    };
    [[nodiscard]] const std::vector<attribute_call>& attribute_calls() const { return attribute_calls_; }
    // PI DXE services table (also a configuration table) whose
    // GetMemorySpaceDescriptor answers from `spaces`; returns its address.
    struct gcd_space {
        uint64_t base;
        uint64_t length;
        uint64_t attributes;
        uint32_t gcd_type;
    };
    uint64_t add_dxe_services(std::vector<gcd_space> spaces);
    // Memory-acceptance protocol whose one call answers `status`.
    uint64_t add_accept_memory_protocol(efi::efi_status status);
    // A PCI device with EFI_PCI_IO_PROTOCOL on a new handle; returns the handle.
    uint64_t add_pci_device(uint64_t bus, uint16_t class_code, uint16_t command);
    [[nodiscard]] uint16_t pci_command(uint64_t handle) const;
    // A PCI device whose PCI I/O protocol carries a ROM image (RomImage
    // null when null_image; RomSize the image's size unless rom_size says
    // otherwise), with these IDs (configuration words 0 and 2) and location.
    struct pci_rom_device {
        uint16_t vendor = 0;
        uint16_t devid = 0;
        uint64_t segment = 0;
        uint64_t bus = 0;
        uint64_t device = 0;
        uint64_t function = 0;
        std::vector<uint8_t> rom;
        std::optional<uint64_t> rom_size;
        bool null_image = false;
    };
    // Returns the handle.
    uint64_t add_pci_rom_device(const pci_rom_device& d);

    // --- Apple protocols, SMBIOS, firmware vendor (both forms) ----------
    // The system table's FirmwareVendor (nullopt: a null pointer).
    void set_firmware_vendor(const std::optional<std::u16string>& vendor);
    // Apple's device-properties protocol (UINTN version, four methods;
    // the fourth lists `data`). Returns the instance.
    uint64_t add_apple_properties(uint64_t version, std::vector<uint8_t> data);
    // The properties grow by `extra` after the first listing call.
    void grow_apple_properties(std::vector<uint8_t> extra) { apple_growth_ = std::move(extra); }
    // Every listing call answers EFI_BUFFER_TOO_SMALL with the data's size.
    void apple_properties_always_too_small() { apple_stuck_ = true; }
    // A successful listing reports 8 bytes more than it copied.
    void apple_properties_over_report() { apple_over_report_ = true; }
    // *size as each listing call received it.
    [[nodiscard]] const std::vector<uint32_t>& apple_listing_sizes() const { return apple_sizes_; }
    // apple_set_os with this version (64-bit layout; tokens in the 32-bit
    // form, which the stub must never call). Returns the instance.
    uint64_t add_apple_set_os(uint64_t version);
    // "version=TEXT" / "vendor=TEXT" per call, in order.
    [[nodiscard]] const std::vector<std::string>& apple_set_os_calls() const { return set_os_calls_; }
    // EFI_SMBIOS_PROTOCOL over these records (each the formatted area and
    // its strings, double NUL included), kept in firmware memory.
    void add_smbios(const std::vector<std::vector<uint8_t>>& records);

    efi::efi_status apple_get_properties(uint64_t self, void* buffer, uint32_t* size);
    efi::efi_status apple_set_os(service s, const char* text);
    efi::efi_status smbios_get_next(uint64_t self, uint16_t* handle, const uint8_t* type,
                                    uint64_t* record);
    efi::efi_status pci_location(uint64_t self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                 uint64_t* function);
    // GetMemoryMap reports what `source` gives instead of the real pages
    // (pool and page allocations still come from the real pages).
    void set_memory_map_source(std::function<std::vector<efi::efi_memory_desc_t>()> source) {
        map_source_ = std::move(source);
    }
    // Every service entry in order.
    [[nodiscard]] const std::vector<service>& call_log() const { return call_log_; }

    efi::efi_status get_rng(uint64_t self, uint64_t size, void* buffer,
                            const efi::efi_guid_t* algorithm = nullptr);
    efi::efi_status query_mode(uint64_t self, uint32_t number, uint64_t* size, uint64_t* info);
    efi::efi_status set_mode(uint64_t self, uint32_t number);
    efi::efi_status uga_get_mode(uint64_t self, uint32_t* width, uint32_t* height, uint32_t* depth,
                                 uint32_t* refresh);
    efi::efi_status memory_attributes(service s, uint64_t self, uint64_t base, uint64_t length,
                                      uint64_t attributes);
    efi::efi_status get_memory_space_descriptor(uint64_t address, gcd_space* space);
    efi::efi_status set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes);
    efi::efi_status accept_memory(uint64_t self);
    efi::efi_status pci_get_location(uint64_t self, uint64_t* bus);
    efi::efi_status pci_config(service s, uint64_t self, uint32_t width, uint32_t offset,
                               uint64_t count, void* buffer);

    // --- Device paths, LoadFile2, file systems, measurement (both forms;
    // fake_media.cpp) ------------------------------------------------------
    // The device path of `handle` (its nodes without the end node, not
    // empty), matched by LocateDevicePath.
    void set_device_path(uint64_t handle, std::vector<uint8_t> nodes);
    // EFI_LOAD_FILE2_PROTOCOL on a new handle whose device path is the
    // initrd vendor media node; LoadFile hands out `data`. A probe (no
    // buffer) answers `probe_status`, EFI_BUFFER_TOO_SMALL by default.
    // Returns the handle.
    uint64_t add_initrd_provider(std::vector<uint8_t> data,
                                 efi::efi_status probe_status = efi::EFI_BUFFER_TOO_SMALL);
    struct load_file_call {
        uint64_t file_path;  // the remaining device path handed in
        bool boot_policy;
        uint64_t size;       // *BufferSize on entry
        uint64_t buffer;
    };
    [[nodiscard]] const std::vector<load_file_call>& load_file_calls() const;
    // The DeviceHandle of a loaded-image protocol made by add_loaded_image.
    void set_device_handle(uint64_t loaded_image, uint64_t device);
    // EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on a new handle: text given to
    // map_text_to_path converts to those nodes, any other text to a single
    // file-path node holding it.
    uint64_t add_device_path_from_text();
    void map_text_to_path(const std::u16string& text, std::vector<uint8_t> nodes);
    [[nodiscard]] const std::vector<std::u16string>& converted_texts() const;
    // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on `handle` whose root opens these
    // files by exact name (e.g. u"dir\\a.img"). Returns the instance.
    uint64_t add_file_system(uint64_t handle, std::map<std::u16string, std::vector<uint8_t>> files);
    // Each Read's request in bytes, and the names Open was asked for.
    [[nodiscard]] const std::vector<uint64_t>& read_requests() const;
    [[nodiscard]] const std::vector<std::u16string>& opened_names() const;
    // Volumes and files opened and not closed.
    [[nodiscard]] unsigned open_file_count() const;
    // Read brings at most `bytes` per call (0: all that is asked for).
    void limit_reads(uint64_t bytes);
    // Read answers success with no bytes from then on.
    void read_nothing();
    // Read reports one byte more than it brought, from then on.
    void over_report_reads();
    // GetInfo reports this FileSize for the file `name`.
    void report_file_size(const std::u16string& name, uint64_t size);
    // EFI_TCG2_PROTOCOL / EFI_CC_MEASUREMENT_PROTOCOL (MapPcrToMrIndex
    // answers pcr + mr_offset) on new handles; return the instance.
    uint64_t add_tcg2_protocol();
    uint64_t add_cc_protocol(uint32_t mr_offset);
    // What GetEventLog reports for `format` on that instance: the log in
    // firmware memory and its last entry at that offset (none: location 0).
    // Formats without a log answer EFI_INVALID_PARAMETER. Returns the log's
    // address.
    uint64_t set_event_log(uint64_t instance, uint32_t format, const std::vector<uint8_t>& log,
                           std::optional<uint64_t> last_entry);
    struct measurement {
        uint64_t instance;
        uint64_t flags;
        uint64_t data;
        uint64_t size;
        std::vector<uint8_t> event;  // the event record, Size bytes
    };
    [[nodiscard]] const std::vector<measurement>& measurements() const;
    [[nodiscard]] const std::vector<uint32_t>& mapped_pcrs() const;

    efi::efi_status locate_device_path(const efi::efi_guid_t* guid, uint64_t* path, uint64_t* device);
    efi::efi_status media_service(service s, const std::vector<uint64_t>& a);

private:
    struct media_state;
    std::shared_ptr<media_state> media_;
    media_state& media();
    uint64_t protocol_instance(const std::vector<service>& members, unsigned slots, uint64_t offset = 0);
    std::vector<uint8_t> rng_bytes_;
    size_t rng_next_ = 0;
    std::vector<uint64_t> rng_requests_;
    std::vector<std::string> rng_algorithms_;
    bool rng_raw_unsupported_ = false;
    std::vector<std::u16string> variable_reads_;
    struct gop_state {
        std::vector<gop_mode> modes;
        uint64_t mode_record;
        uint64_t info;  // the current mode's information
    };
    std::map<uint64_t, gop_state> gops_;  // by instance
    std::vector<uint32_t> set_mode_calls_;
    bool set_mode_fails_ = false;
    struct uga_state {
        uint32_t width;
        uint32_t height;
        efi::efi_status status;
    };
    std::map<uint64_t, uga_state> ugas_;  // by instance
    void store_mode_info(uint64_t address, const gop_mode& m) const;
    void select_gop_mode(uint64_t instance, uint32_t number);
    uint64_t memory_attribute_ = 0;
    std::vector<attribute_call> attribute_calls_;
    std::vector<gcd_space> gcd_spaces_;
    uint64_t accept_protocol_ = 0;
    efi::efi_status accept_status_ = 0;
    struct pci_device {
        uint64_t handle;
        uint64_t bus;
        uint16_t class_code;
        uint16_t command;
        uint16_t vendor = 0;
        uint16_t devid = 0;
        uint64_t segment = 0;
        uint64_t device = 0;
        uint64_t function = 0;
    };
    uint64_t apple_properties_ = 0;
    std::vector<uint8_t> apple_data_;
    std::vector<uint8_t> apple_growth_;
    bool apple_stuck_ = false;
    bool apple_over_report_ = false;
    std::vector<uint32_t> apple_sizes_;
    uint64_t apple_set_os_ = 0;
    std::vector<std::string> set_os_calls_;
    uint64_t smbios_ = 0;
    std::vector<uint64_t> smbios_records_;
    std::map<uint64_t, pci_device> pci_devices_;  // by instance
    std::function<std::vector<efi::efi_memory_desc_t>()> map_source_;
    std::vector<service> call_log_;

    uint64_t take_pages(uint64_t pages, uint32_t type, uint64_t max_address);
    void rebuild_config_array();
    uint64_t alloc_internal(uint64_t size);

    form form_;
    uint64_t pages_;
    uint64_t base_ = 0;
    std::vector<uint32_t> page_type_;   // per page
    std::map<uint64_t, memory_block> page_allocs_;
    std::map<uint64_t, memory_block> pool_allocs_;
    uint64_t test_data_pool_start_ = 0;
    std::vector<uint64_t> test_pool_;   // blocks made by alloc_data
    uint64_t map_key_ = 1;
    uint64_t descriptor_size_ = 48;

    uint64_t system_table_ = 0;
    uint64_t boot_services_ = 0;
    uint64_t con_out_ = 0;
    uint64_t con_in_ = 0;
    uint64_t key_event_ = 0x5e5e;
    std::vector<std::pair<efi::efi_guid_t, uint64_t>> config_;
    uint64_t config_array_ = 0;
    uint64_t config_array_capacity_ = 0;
    std::map<uint64_t, std::vector<std::pair<efi::efi_guid_t, uint64_t>>> protocols_;
    uint64_t next_event_ = 0x7000;
    struct event {
        uint32_t type;
        std::optional<uint64_t> deadline_100ns;
    };
    std::map<uint64_t, event> events_;
    struct key_entry {
        efi::efi_input_key_t key;
        uint64_t at_100ns;
    };
    std::vector<key_entry> keys_;
    uint64_t clock_100ns_ = 0;
    bool boot_services_exited_ = false;
    struct variable_entry {
        std::u16string name;
        efi::efi_guid_t vendor;
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    std::vector<variable_entry> variables_;
    variable_entry* find_variable(const std::u16string& name, const efi::efi_guid_t& vendor);

    std::vector<std::u16string> output_;
    unsigned calls_[static_cast<int>(service::count)] = {};
    struct fault {
        service s;
        unsigned at_call;
        efi::efi_status status;
    };
    std::vector<fault> faults_;
    std::vector<std::string> misuse_;
    std::vector<allocate_request> page_requests_;
    std::vector<free_request> page_frees_;
    std::vector<fake::efi_type> pool_types_;
    std::vector<uint64_t> timer_requests_;
    std::optional<uint64_t> exit_arrived_;
    std::vector<uint64_t> disconnected_;
    void* low_stack_ = nullptr;
};

// The active instance (the services have no context argument).
firmware& active();

std::string utf16_to_utf8(const std::u16string& s);
std::u16string utf8_to_utf16(const std::string& s);
std::string guid_text(const efi::efi_guid_t& g);

// Device-path nodes for tests: a media file-path node, a vendor hardware node.
std::vector<uint8_t> file_path_node(const std::u16string& path);
std::vector<uint8_t> vendor_hardware_node(uint8_t tag);

// The media services in both forms (fake_media.cpp): the 32-bit words, and
// the native ms_abi entry of a service (nullptr when not a media service).
bool media_call32(firmware& fw, service s, const uint32_t* words, efi::efi_status* status);
void* media_native_entry(service s);

}  // namespace fakefw
