#include "efistub/stub_steps.h"

// Stand-in for leaving boot services until that step is built.

namespace efi {

void accept_memory_protocol_step() {}

efi_status exit_boot(uint64_t, boot::boot_params*) { return EFI_UNSUPPORTED; }

}  // namespace efi
