#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "efi/types.h"

// The stub's entries. Both end in the jump to the kernel proper or in the
// firmware's Exit; they return (EFI_INVALID_PARAMETER) only when the system
// table's signature is wrong, since Exit cannot be reached through such a
// table. The image's assembly entries hand that status back to their caller.

namespace efi {

// PE entry: builds a fresh boot_params page and the command line from the
// load options, then runs efi_stub_entry.
efi_status pe_image_entry(uint64_t image_handle, uint64_t system_table);

// The boot sequence, on the PE road and the handover roads (bp is the
// handover loader's own boot_params).
efi_status efi_stub_entry(uint64_t image_handle, uint64_t system_table, boot::boot_params* bp);

// Jumps to entry with RSI = bp. The image's is boot/arch/x86/enter_kernel.S;
// host tests provide their own.
[[noreturn]] void enter_kernel_proper(uint64_t entry, boot::boot_params* bp);

}  // namespace efi
