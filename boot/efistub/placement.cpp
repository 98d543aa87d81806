#include "efistub/stub_steps.h"

// Stand-in for kernel placement and decoding until that step is built:
// finds no options and reports that the kernel cannot be placed.

namespace efi {

void scan_memory_layout_options(const boot::boot_params*) {}

efi_status place_and_decode_kernel(uint64_t*, uint64_t*) { return EFI_UNSUPPORTED; }

}  // namespace efi
