/*
 * Ends the firmware's boot services and converts its final memory map into the e820 table in
 * boot_params. exit_boot first takes a throwaway map to size an overflow buffer and to set up the
 * unaccepted-memory table, since both need pool allocations that must come before the exit.
 * exit_boot_services_with_retry then takes the real map, has fill_efi_info record it, and exits,
 * refreshing the map once if the firmware rejects its key. convert_memory_map_to_e820 reads that
 * map back through bp->efi_info, so the map buffer must stay in place until it is done.
 */
#include "efistub/exit_boot.h"

#include "boot/e820.h"
#include "boot/sizes.h"
#include "decompressor/lib/string.h"
#include "decompressor/mm/kaslr.h"
#include "decompressor/mm/unaccepted.h"
#include "efi/guids.h"
#include "efi/protocols.h"
#include "efistub/cmdline.h"
#include "efistub/firmware.h"
#include "efistub/pci_io.h"
#include "efistub/placement.h"
#include "efistub/protocol_call.h"
#include "efistub/setup_data_chain.h"
#include "efistub/stub_steps.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

namespace {

// One bit of the unaccepted-memory bitmap covers a unit of 2 MiB.
constexpr uint64_t UNACCEPTED_UNIT = boot::SZ_2M;
// alt_mem_k, in KiB, as the stub reports it: 32 MiB, a fixed value.
constexpr uint32_t STUB_ALT_MEM_K = 32 * 1024;
constexpr uint64_t E820_EXT_HEADER = sizeof(boot::setup_data);
constexpr uint64_t E820_ENTRY = sizeof(boot::boot_e820_entry);

// UEFI memory type to e820 type; 0 for none.
uint32_t e820_type_of(const efi_memory_desc_t& d) {
    switch (d.Type) {
        case EfiReservedMemoryType:
        case EfiRuntimeServicesCode:
        case EfiRuntimeServicesData:
        case EfiMemoryMappedIO:
        case EfiMemoryMappedIOPortSpace:
        case EfiPalCode: return boot::E820_TYPE_RESERVED;
        case EfiLoaderCode:
        case EfiLoaderData:
        case EfiBootServicesCode:
        case EfiBootServicesData:
        case EfiConventionalMemory:
            // Memory with the EFI_MEMORY_SP attribute is kept apart only while
            // keep_soft_reserved() holds; otherwise it counts as ordinary RAM.
            if (boot::keep_soft_reserved() && (d.Attribute & EFI_MEMORY_SP) != 0) return boot::E820_TYPE_SOFT_RESERVED;
            return boot::E820_TYPE_RAM;
        case EfiUnusableMemory: return boot::E820_TYPE_UNUSABLE;
        case EfiACPIReclaimMemory: return boot::E820_TYPE_ACPI;
        case EfiACPIMemoryNVS: return boot::E820_TYPE_NVS;
        case EfiPersistentMemory: return boot::E820_TYPE_PMEM;
        // Unaccepted memory is reported as RAM; what sets it apart is the bitmap that
        // convert_memory_map_to_e820 marks.
        case EfiUnacceptedMemoryType: return boot::E820_TYPE_RAM;
        // The caller skips type 0, so such a range appears in no e820 entry.
        default: return 0;
    }
}

}  // namespace

void accept_memory_protocol_step() {
    uint64_t protocol = 0;
    if (bs_locate_protocol(&MEMORY_ACCEPTANCE_PROTOCOL_GUID, 0, &protocol) != EFI_SUCCESS) return;
    // The method wanted is the protocol's first member, at offset 0 in both the 64-bit and the
    // 32-bit layout.
    const uint64_t fn = protocol::member(protocol, 0, 0);
    efi_status status;
    if (firmware_native()) {
        using accept_fn = efi_status(EFIAPI*)(uint64_t);
        status = reinterpret_cast<accept_fn>(fn)(protocol);
    } else {
        status = protocol::call32(fn, lo(protocol));
    }
    if (status != EFI_SUCCESS) stub_printk(STUB_ERR "ERROR: Memory acceptance protocol failed\n");
}

efi_status setup_unaccepted_memory_table(uint32_t n, const memory_map_record* map) {
    // A table that is already installed is adopted as it is, but only in version 1, the one layout
    // handled here.
    const uint64_t existing = find_config_table(&unaccepted_memory_table_guid);
    if (existing != 0) {
        if (at<boot::efi_unaccepted_memory>(existing)->version != 1) {
            stub_printk(STUB_ERR "ERROR: Unknown version of unaccepted memory table\n");
            return EFI_UNSUPPORTED;
        }
        boot::unaccepted_table = existing;
        return EFI_SUCCESS;
    }

    // Start values that the first matching descriptor replaces on both sides; the loop then widens
    // [low, high) to span all unaccepted ranges, gaps included.
    uint64_t low = ~0ull;
    uint64_t high = 0;
    bool any = false;
    for (uint32_t i = 0; i < n; ++i) {
        const auto* d = at<const efi_memory_desc_t>(addr(map->descriptors) + i * map->descriptor_size);
        // An empty descriptor needs no unit of the table.
        if (d->Type != EfiUnacceptedMemoryType || d->NumberOfPages == 0) continue;
        any = true;
        if (d->PhysicalStart < low) low = d->PhysicalStart;
        const uint64_t end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
        if (end > high) high = end;
    }
    if (!any) return EFI_SUCCESS;

    // For low 0x80300000 and high 0x81500000 the base becomes 0x80200000. The last unit is 0x40a -
    // 0x401 = 9, so ten units are covered and 9 / 8 + 1 gives 2 bytes.
    const uint64_t phys_base = boot::align_down(low, UNACCEPTED_UNIT);
    // Counted in units, so that a range near the top of the address space
    // cannot wrap the size to a small one; a byte holds eight units.
    const uint64_t last_unit = (high - 1) / UNACCEPTED_UNIT - phys_base / UNACCEPTED_UNIT;
    const uint64_t bitmap_size = last_unit / 8 + 1;
    void* block = nullptr;
    // The pool type matters after the exit: e820_type_of reports EfiACPIReclaimMemory as ACPI, not
    // as plain RAM.
    efi_status status =
        bs_allocate_pool(EfiACPIReclaimMemory, sizeof(boot::efi_unaccepted_memory) + bitmap_size, &block);
    if (status != EFI_SUCCESS) {
        stub_printk(STUB_ERR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    auto* table = static_cast<boot::efi_unaccepted_memory*>(block);
    table->version = 1;
    table->unit_size = UNACCEPTED_UNIT;
    table->phys_base = phys_base;
    table->size = bitmap_size;
    // The bitmap lies directly behind the header. It starts all clear; bits are set during the
    // e820 conversion, from the final map.
    boot::memset(table + 1, 0, bitmap_size);

    status = bs_install_configuration_table(&unaccepted_memory_table_guid, addr(table));
    if (status != EFI_SUCCESS) {
        bs_free_pool(table);
        stub_printk(STUB_ERR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    // Published only after the install succeeded, so the global never points at the block freed
    // above.
    boot::unaccepted_table = addr(table);
    return EFI_SUCCESS;
}

// Runs once per exit attempt, because the refreshed map may differ in size. It stores the address
// of the descriptors, not a copy, split into low and high 32-bit halves.
efi_status fill_efi_info(memory_map_record* map, exit_boot_context* context) {
    boot::efi_info* info = context->efi;
    const char* signature = firmware_is_native != 0 ? "EL64" : "EL32";
    // The field holds exactly four characters, so the string's NUL is left out.
    boot::memcpy(&info->efi_loader_signature, signature, 4);
    info->efi_systab = lo(system_table);
    info->efi_systab_hi = hi(system_table);
    info->efi_memdesc_size = lo(map->descriptor_size);
    info->efi_memdesc_version = map->descriptor_version;
    info->efi_memmap = lo(addr(map->descriptors));
    info->efi_memmap_hi = hi(addr(map->descriptors));
    info->efi_memmap_size = lo(map->map_size);
    return EFI_SUCCESS;
}

void disable_pci_bus_mastering() {
    uint64_t size = 0;
    efi_status status = bs_locate_handle(ByProtocol, &PCI_IO_PROTOCOL_GUID, 0, &size, nullptr);
    // With no buffer given, EFI_BUFFER_TOO_SMALL is the answer that means handles exist and `size`
    // is filled in. These two results mean there is nothing to do.
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        stub_printk(STUB_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }
    void* handles = nullptr;
    if (bs_allocate_pool(EfiLoaderData, size, &handles) != EFI_SUCCESS) {
        stub_printk(STUB_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    if (bs_locate_handle(ByProtocol, &PCI_IO_PROTOCOL_GUID, 0, &size, handles) != EFI_SUCCESS) {
        stub_printk(STUB_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        bs_free_pool(handles);
        return;
    }
    // A handle is as wide as the firmware's pointers, so the count depends on its bitness.
    const uint64_t count = size / firmware_handle_size();

    // First pass: detach firmware drivers from devices behind bridges, while the path to them
    // still works. Devices on bus 0 and VGA displays keep their drivers.
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t handle = handle_at(handles, i);
        uint64_t pci = 0;
        if (bs_handle_protocol(handle, &PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS) continue;
        uint64_t segment, bus, device, function;
        if (pci_get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) continue;
        uint16_t class_code = 0;
        if (pci_config16(pci, PCI_IO_PCI_READ, PCI_CLASS_DEVICE, &class_code) != EFI_SUCCESS ||
            class_code == PCI_CLASS_DISPLAY_VGA)
            continue;
        (void)bs_disconnect_controller(handle, 0, 0);
    }

    // Second pass: clear bus mastering on PCI-to-PCI bridges, which stops them forwarding DMA from
    // the devices behind them. It follows the first pass so that drivers are detached before their
    // bridge is cut off.
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t handle = handle_at(handles, i);
        uint64_t pci = 0;
        if (bs_handle_protocol(handle, &PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS || pci == 0) continue;
        uint16_t class_code = 0;
        if (pci_config16(pci, PCI_IO_PCI_READ, PCI_CLASS_DEVICE, &class_code) != EFI_SUCCESS ||
            class_code != PCI_CLASS_BRIDGE_PCI)
            continue;
        uint16_t command = 0;
        if (pci_config16(pci, PCI_IO_PCI_READ, PCI_COMMAND, &command) != EFI_SUCCESS ||
            (command & PCI_COMMAND_MASTER) == 0)
            continue;
        // Only the master bit goes; a command of 0x0007 becomes 0x0003, leaving I/O and memory
        // decoding on.
        command &= static_cast<uint16_t>(~PCI_COMMAND_MASTER);
        if (pci_config16(pci, PCI_IO_PCI_WRITE, PCI_COMMAND, &command) != EFI_SUCCESS)
            stub_printk(STUB_ERR "ERROR: Failed to disable PCI busmastering\n");
    }
    bs_free_pool(handles);
}

efi_status exit_boot_services_with_retry(uint64_t image_handle, exit_boot_context* context,
                                         exit_boot_callback callback) {
    // Must precede the snapshot: pool allocations and driver disconnects can change the memory map
    // and make its key stale.
    if (stub_opt_disable_early_pci_dma != 0) disable_pci_bus_mastering();

    memory_map_record* map = nullptr;
    efi_status status = snapshot_memory_map(&map, true);
    if (status != EFI_SUCCESS) return status;

    // The callback sees the map before the exit, so a failure here still returns with boot
    // services running.
    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;

    status = bs_exit_boot_services(image_handle, map->map_key);
    // From here on the firmware may have torn its services down: only the
    // refresh and the second ExitBootServices below are allowed.
    boot_services_exited = 1;
    // EFI_INVALID_PARAMETER means the map changed after its key was taken, and it alone leads to a
    // retry. Success and other errors go straight back.
    if (status != EFI_INVALID_PARAMETER) return status;

    // GetMemoryMap takes the buffer capacity in this field and overwrites it with the used size,
    // so the full capacity must be restored first. The same buffer is reused because no allocation
    // is allowed any more.
    map->map_size = map->buffer_size;
    status = bs_get_memory_map(&map->map_size, map->descriptors, &map->map_key, &map->descriptor_size,
                               &map->descriptor_version);
    if (status != EFI_SUCCESS) return status;
    // Size, version and stride may have changed, so the recorded values have to be renewed before
    // the last attempt.
    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;
    return bs_exit_boot_services(image_handle, map->map_key);
}

efi_status convert_memory_map_to_e820(boot::boot_params* bp, boot::setup_data* extension, uint64_t extension_size) {
    bp->alt_mem_k = STUB_ALT_MEM_K;
    const boot::efi_info& info = bp->efi_info;
    const uint64_t base = info.efi_memmap | (static_cast<uint64_t>(info.efi_memmap_hi) << 32);
    const uint64_t stride = info.efi_memdesc_size;
    // A zero stride yields no descriptors instead of a division by zero.
    const uint64_t n = stride == 0 ? 0 : info.efi_memmap_size / stride;

    boot::boot_e820_entry* cursor = bp->e820_table;
    boot::boot_e820_entry* previous = nullptr;
    uint64_t count = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const auto& d = *at<const efi_memory_desc_t>(base + i * stride);
        const uint32_t type = e820_type_of(d);
        if (type == 0) continue;
        const uint64_t size = d.NumberOfPages * EFI_PAGE_SIZE;
        // Done before merging, so that a range absorbed into the previous entry is still marked in
        // the bitmap.
        if (d.Type == EfiUnacceptedMemoryType) boot::unaccepted_mark_range(d.PhysicalStart, d.PhysicalStart + size);

        // Only the latest entry is tried, so ranges merge when they are adjacent in map order too.
        // RAM at 0x100000 of size 0x100000 followed by RAM at 0x200000 of size 0x300000 becomes
        // one entry of size 0x400000. Coming before the capacity check, a merge needs no free slot
        // even when the table is full.
        if (previous != nullptr && previous->type == type && previous->addr + previous->size == d.PhysicalStart) {
            previous->size += size;
            continue;
        }
        // Reached at most once, for the first entry that does not fit. It demands room for all
        // remaining descriptors as if none merged: with i = 130 and n = 140, ten entries. Later
        // entries therefore need no check of their own.
        if (count == boot::E820_TABLE_CAPACITY) {
            if (extension == nullptr || E820_EXT_HEADER + E820_ENTRY * (n - i) > extension_size)
                return EFI_BUFFER_TOO_SMALL;
            cursor = reinterpret_cast<boot::boot_e820_entry*>(boot::setup_data_payload(extension));
        }
        cursor->addr = d.PhysicalStart;
        cursor->size = size;
        cursor->type = type;
        previous = cursor;
        ++cursor;
        ++count;
    }

    // Getting past the capacity proves that `extension` is not null. Its length covers only the
    // entries beyond the table.
    if (count > boot::E820_TABLE_CAPACITY) {
        extension->next = 0;
        extension->type = boot::SETUP_E820_EXT;
        extension->len = static_cast<uint32_t>((count - boot::E820_TABLE_CAPACITY) * E820_ENTRY);
        append_setup_data(bp, extension);
        bp->e820_entries = boot::E820_TABLE_CAPACITY;
    } else {
        bp->e820_entries = static_cast<uint8_t>(count);
    }
    return EFI_SUCCESS;
}

efi_status exit_boot(uint64_t image_handle, boot::boot_params* bp) {
    boot::setup_data* extension = nullptr;
    uint64_t extension_size = 0;
    exit_boot_context context = {bp, &bp->efi_info};

    memory_map_record* map = nullptr;
    // This map serves only for sizing and for finding unaccepted memory, and it is freed before
    // the final one is taken.
    efi_status status = snapshot_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    const uint32_t p = static_cast<uint32_t>(map->map_size / map->descriptor_size);
    if (p > E820_EXTENSION_THRESHOLD) {
        // Descriptors above the threshold each get a slot behind the record header; a map twelve
        // over it reserves room for twelve entries.
        extension_size = E820_EXT_HEADER + (p - E820_EXTENSION_THRESHOLD) * E820_ENTRY;
        void* block = nullptr;
        status = bs_allocate_pool(EfiLoaderData, extension_size, &block);
        if (status != EFI_SUCCESS) {
            bs_free_pool(map);
            return status;
        }
        extension = static_cast<boot::setup_data*>(block);
    }

    // Allocates pool and installs a configuration table, so it must come while boot services run
    // and before the map whose key is used for the exit.
    status = setup_unaccepted_memory_table(p, map);
    bs_free_pool(map);
    if (status == EFI_SUCCESS) status = exit_boot_services_with_retry(image_handle, &context, fill_efi_info);
    if (status != EFI_SUCCESS) {
        // Boot services still up: nothing of this step is to outlive it.
        if (boot_services_exited == 0 && extension != nullptr) bs_free_pool(extension);
        return status;
    }

    // Boot services are gone by now, so the conversion has to manage with the extension reserved
    // earlier; if that is too small it returns EFI_BUFFER_TOO_SMALL.
    return convert_memory_map_to_e820(bp, extension, extension_size);
}

}  // namespace efi
