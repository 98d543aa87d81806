#pragma once
#include <stdint.h>

#include "efi/types.h"

// The stub's command line: load options to UTF-8, and the options the stub
// itself obeys.

namespace efi {

// Longest command line the PE entry builds, without its NUL.
inline constexpr uint64_t stub_cmdline_max = 2047;

// Stub option flags, written only by parse_stub_options (stub_log_level is
// in efistub/services.h, stub_opt_nosoftreserve beside its reader in
// decompressor/mm/kaslr.h).
extern uint8_t stub_opt_nokaslr;
extern uint8_t stub_opt_noinitrd;
extern uint8_t stub_opt_no5lvl;
extern int32_t stub_opt_mem_encrypt;  // 1 "on", -1 "off", 0 unset
extern uint8_t stub_opt_nochunk;
extern uint8_t stub_opt_disable_early_pci_dma;

extern uint8_t load_option_descriptor_warned;
extern uint8_t optional_data_warned;

// UTF-8 command line (EfiLoaderData pool, never freed) from the load
// options of the loaded image (its EFI_LOADED_IMAGE_PROTOCOL in the
// firmware's layout); *size receives the buffer size. NULL when the
// allocation fails.
[[nodiscard]] char* load_options_to_cmdline(uint64_t loaded_image, int* size);

// Replaces the options by the OptionalData of a well-formed EFI_LOAD_OPTION
// that wraps them; anything else is left alone.
void unwrap_load_option_descriptor(const uint8_t** options, uint32_t* size);

// Reads the stub's options from the first 2047 bytes of line (may be NULL).
[[nodiscard]] efi_status parse_stub_options(const char* line);

}  // namespace efi
