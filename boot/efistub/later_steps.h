#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "efi/types.h"

// Operations of stub steps that are built later. Until then
// efistub/later_steps.cpp holds stand-ins that record what they were given
// and answer what later_steps_answer says (by default: what a plain boot
// without the feature needs).

namespace boot {

// SEV status word (MSR 0xc0010131) when CPUID reports SEV, else 0.
[[nodiscard]] uint64_t read_sev_status();
// The SNP feature bits of status that the boot cannot support; 0 unless
// status has SNP (bit 2) active.
[[nodiscard]] uint64_t unsupported_snp_bits(uint64_t status);
// Encrypted-guest set-up, on both roads (bp may be null). Stand-in.
void sev_guest_setup(boot_params* bp);

}  // namespace boot

namespace efi {

// setup_data records of the PCI option ROMs and of Apple's device
// properties.
void setup_pci_option_roms(boot::boot_params* bp);
void apply_apple_quirks(boot::boot_params* bp);

// Steps of efi_stub_entry that the stand-ins record, in call order.
enum later_step : uint8_t {
    step_option_roms = 15,
    step_apple = 16,
};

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
