#pragma once
#include <stdint.h>

#include "efi/types.h"

// EFI_PCI_IO_PROTOCOL calls in the firmware's layout.

namespace efi {

// Pci.Read or Pci.Write (member PCI_IO_PCI_READ or PCI_IO_PCI_WRITE) of the
// 16-bit configuration word at offset.
[[nodiscard]] efi_status pci_config16(uint64_t pci, unsigned member, uint32_t offset, uint16_t* value);

// GetLocation. On 32-bit firmware the UINTN results fill the low halves of
// the outputs, which are zeroed first.
[[nodiscard]] efi_status pci_get_location(uint64_t pci, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                          uint64_t* function);

}  // namespace efi
