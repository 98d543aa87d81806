/*
 * Turns the ROM images that PCI I/O handles expose into setup_data records chained to the boot
 * parameters. setup_pci_option_roms walks the handles, and capture_rom builds one record, calling
 * describe_device for the IDs and location. A device that fails is skipped and its block freed;
 * linked blocks stay allocated because the chain points into them.
 */
#include "efistub/pci_roms.h"

#include "decompressor/lib/string.h"
#include "efi/guids.h"
#include "efi/protocols.h"
#include "efistub/firmware.h"
#include "efistub/pci_io.h"
#include "efistub/services.h"
#include "efistub/setup_data_chain.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

namespace {

// GetLocation into the record (its fields are packed: through locals).
efi_status pci_location(uint64_t pci, boot::pci_setup_rom* rom) {
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    const efi_status status = pci_get_location(pci, &segment, &bus, &device, &function);
    // The fields are stored even when the call failed; describe_device then returns false and the
    // whole record is dropped.
    rom->segment = segment;
    rom->bus = bus;
    rom->device = device;
    rom->function = function;
    return status;
}

// The IDs and the location of the device; false on failure, after its
// message.
bool describe_device(uint64_t pci, boot::pci_setup_rom* rom) {
    uint16_t id = 0;
    if (pci_config16(pci, PCI_IO_PCI_READ, PCI_VENDOR_ID, &id) != EFI_SUCCESS) {
        stub_printk(STUB_ERR "ERROR: Failed to read rom->vendor\n");
        return false;
    }
    rom->vendor = id;
    if (pci_config16(pci, PCI_IO_PCI_READ, PCI_DEVICE_ID, &id) != EFI_SUCCESS) {
        stub_printk(STUB_ERR "ERROR: Failed to read rom->devid\n");
        return false;
    }
    rom->devid = id;
    return pci_location(pci, rom) == EFI_SUCCESS;
}

// The record of one device's ROM, or null.
boot::pci_setup_rom* capture_rom(uint64_t pci) {
    uint64_t size;
    uint64_t image;
    if (firmware_native()) {
        size = *at<uint64_t>(pci + PCI_IO_ROM_SIZE_64);
        image = *at<uint64_t>(pci + PCI_IO_ROM_IMAGE_64);
    } else {
        // The ROM size is 64 bits wide in both layouts; only the image pointer shrinks on 32-bit
        // firmware.
        size = *at<uint64_t>(pci + PCI_IO_ROM_SIZE_32);
        image = *at<uint32_t>(pci + PCI_IO_ROM_IMAGE_32);
    }
    // The upper limit also keeps the size additions below from wrapping.
    if (image == 0 || size == 0 || size > PCI_ROM_SIZE_MAX) return nullptr;

    void* buffer = nullptr;
    if (bs_allocate_pool(EfiLoaderData, size + sizeof(boot::pci_setup_rom), &buffer) != EFI_SUCCESS ||
        buffer == nullptr) {
        stub_printk(STUB_ERR "ERROR: Failed to allocate memory for 'rom'\n");
        return nullptr;
    }
    auto* rom = static_cast<boot::pci_setup_rom*>(buffer);
    boot::memset(rom, 0, sizeof(*rom));
    rom->header.type = boot::SETUP_PCI;
    rom->header.len = static_cast<uint32_t>(size + boot::PCI_SETUP_ROM_LEN_EXTRA);
    rom->header.next = 0;
    rom->pcilen = size;

    if (describe_device(pci, rom)) {
        // The image follows the record directly. It is copied last, so a device whose description
        // fails costs no copy.
        boot::memcpy(rom + 1, at<const void>(image), size);
        return rom;
    }
    bs_free_pool(rom);
    return nullptr;
}

}  // namespace

void setup_pci_option_roms(boot::boot_params* bp) {
    uint64_t size = 0;
    // A query with size 0 and no buffer must answer "too small" and store the needed size. Any
    // other status, such as no handle found, means there is nothing to do.
    if (bs_locate_handle(ByProtocol, &PCI_IO_PROTOCOL_GUID, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return;
    void* handles = nullptr;
    if (bs_allocate_pool(EfiLoaderData, size, &handles) != EFI_SUCCESS || handles == nullptr) {
        stub_printk(STUB_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    if (bs_locate_handle(ByProtocol, &PCI_IO_PROTOCOL_GUID, 0, &size, handles) != EFI_SUCCESS) {
        bs_free_pool(handles);
        return;
    }

    boot::setup_data* tail = setup_data_tail(bp);

    // The size is in bytes and handles have the firmware's width: 40 bytes are 5 handles on 64-bit
    // firmware and 10 on 32-bit firmware.
    const uint64_t count = size / firmware_handle_size();
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t pci = 0;
        if (bs_handle_protocol(handle_at(handles, i), &PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS || pci == 0) continue;
        boot::pci_setup_rom* rom = capture_rom(pci);
        if (rom == nullptr) continue;
        link_setup_data(bp, tail, &rom->header);
        // Moving the tail along keeps handle order without walking the chain again for each
        // record.
        tail = &rom->header;
    }
    bs_free_pool(handles);
}

}  // namespace efi
