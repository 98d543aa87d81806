/*
 * Calls two PCI I/O members in either firmware layout: through a typed pointer on 64-bit firmware,
 * or through the thunk with every argument narrowed to a 32-bit word.
 */
#include "efistub/pci_io.h"

#include "efi/protocols.h"
#include "efistub/firmware.h"
#include "efistub/protocol_call.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

efi_status pci_config16(uint64_t pci, unsigned member, uint32_t offset, uint16_t* value) {
    const uint64_t fn = protocol::member(pci, 0, member);
    if (firmware_native()) {
        using config_fn = efi_status(EFIAPI*)(uint64_t, uint32_t, uint32_t, uint64_t, void*);
        // The count is in units of the width, so 1 transfers two bytes.
        return reinterpret_cast<config_fn>(fn)(pci, EfiPciIoWidthUint16, offset, 1, value);
    }
    return protocol::call32(fn, lo(pci), EfiPciIoWidthUint16, offset, 1, word(value));
}

efi_status pci_get_location(uint64_t pci, uint64_t* segment, uint64_t* bus, uint64_t* device, uint64_t* function) {
    const uint64_t fn = protocol::member(pci, 0, PCI_IO_GET_LOCATION);
    if (firmware_native()) {
        using location_fn = efi_status(EFIAPI*)(uint64_t, uint64_t*, uint64_t*, uint64_t*, uint64_t*);
        return reinterpret_cast<location_fn>(fn)(pci, segment, bus, device, function);
    }
    *segment = *bus = *device = *function = 0;
    // The outputs' addresses travel as 32-bit words, so the caller's variables must lie below 4
    // GiB here.
    return protocol::call32(fn, lo(pci), word(segment), word(bus), word(device), word(function));
}

}  // namespace efi
