#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "decompressor/sev.h"  // read_sev_status, unsupported_snp_bits, sev_guest_setup
#include "efi/types.h"
#include "efistub/apple.h"      // apply_apple_quirks
#include "efistub/pci_roms.h"   // setup_pci_option_roms

// Operations of stub steps that are built later. Until then
// efistub/later_steps.cpp holds stand-ins that record what they were given
// and answer what later_steps_answer says (by default: what a plain boot
// without the feature needs).

namespace efi {

// Steps of efi_stub_entry that the stand-ins record, in call order (none
// at present).
enum later_step : uint8_t {};

// What the stand-ins were last given.
struct later_steps_record {
    uint8_t steps[16];
    uint32_t step_count;
};
extern later_steps_record later_steps_seen;

// What the stand-ins answer; all zero is the default.
struct later_steps_answers {
};
extern later_steps_answers later_steps_answer;

}  // namespace efi
