#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "efi/guids.h"
#include "efi/types.h"
#include "efistub/services.h"

// Leaving boot services: the allocations that must exist before the exit,
// the exit itself with its retry, and the e820 table built from the final
// memory map.

namespace efi {

struct exit_boot_context {
    boot::boot_params* params;
    boot::efi_info* efi;
};

using exit_boot_callback = efi_status (*)(memory_map_record* map, exit_boot_context* context);

// Descriptors of the pre-exit map that e820_table holds beside the
// extension's entries: table and extension hold 32 more than that map.
inline constexpr uint32_t E820_EXTENSION_THRESHOLD = 96;

// Uses the firmware's unaccepted-memory table (version 1) or builds and
// installs one covering the EfiUnacceptedMemoryType descriptors of the n
// first descriptors of map; sets boot::unaccepted_table.
[[nodiscard]] efi_status setup_unaccepted_memory_table(uint32_t n, const memory_map_record* map);

// Final memory map (installed under memory_map_table_guid), callback, then
// ExitBootServices; one refresh and retry on a stale key. Sets
// boot_services_exited once the first ExitBootServices call has returned.
[[nodiscard]] efi_status exit_boot_services_with_retry(uint64_t image_handle, exit_boot_context* context,
                                                       exit_boot_callback callback);

// Describes map and the system table in context->efi. Always succeeds.
efi_status fill_efi_info(memory_map_record* map, exit_boot_context* context);

// Disconnects the drivers of PCI devices off bus 0 (VGA controllers
// excepted) and clears bus mastering on PCI-to-PCI bridges.
void disable_pci_bus_mastering();

// Converts the map that bp->efi_info describes into bp's e820 table, with
// extension (extension_size bytes, or none) for entries past 128. Makes no
// firmware call. EFI_BUFFER_TOO_SMALL when the entries do not fit.
[[nodiscard]] efi_status convert_memory_map_to_e820(boot::boot_params* bp, boot::setup_data* extension,
                                                    uint64_t extension_size);

}  // namespace efi
