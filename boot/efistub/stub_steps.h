#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "efi/types.h"

// What efi_stub_entry shares with the steps that place and decode the
// kernel proper (efistub/placement.cpp) and that leave boot services
// (efistub/exit_boot.cpp).

namespace efi {

// Globals of the stub sequence, zero at entry (uninitialised data).
extern uint64_t loaded_image;               // PE road only, else 0
extern uint64_t dxe_services;               // PI DXE services table or 0
extern uint64_t memory_attribute_protocol;  // EFI_MEMORY_ATTRIBUTE_PROTOCOL or 0
// Set once ExitBootServices has been called: from then on no firmware
// service may be used, and a failure reports on the serial port directly.
extern uint8_t boot_services_exited;

// Step 6: reads "mem=", "memmap=" and "hugepages=" from the command line of
// bp into memory_layout_option. Cannot fail.
void scan_memory_layout_options(const boot::boot_params* bp);

// Step 9: chooses the kernel's place, decodes it there, makes its text
// executable and sets loadflags bit 1 unless "nokaslr". On failure returns
// the status; the caller prints "ERROR: Failed to decompress kernel\n".
[[nodiscard]] efi_status place_and_decode_kernel(uint64_t* load_address, uint64_t* entry_offset);

// Step 17: the memory-acceptance protocol call; never stops the boot.
void accept_memory_protocol_step();

// Steps 18 to 20: final memory map, extension record, unaccepted-memory
// table, ExitBootServices with its retry and the e820 conversion. Any
// non-zero status goes to the failure tail with "ERROR: exit_boot() failed!\n".
[[nodiscard]] efi_status exit_boot(uint64_t image_handle, boot::boot_params* bp);

}  // namespace efi
