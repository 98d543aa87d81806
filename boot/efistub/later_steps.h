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

// Measures a data block into PCR 9 as row `row` of the measurement table.
// Stand-in: records the call and answers EFI_UNSUPPORTED, as firmware
// without a measurement protocol does.
efi_status log_measured_event(uint64_t data, uint64_t size, uint32_t row);

// Parses the text after "video=efifb:" into the graphics request.
// Stand-in: keeps a copy of the text.
void parse_video_options(const char* text);

// The initial RAM disk's location, published as a configuration table.
struct movra_efi_initrd {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(movra_efi_initrd) == 16);

// 5-level paging preparation (before the option scan) and the paging-level
// switch (just before the hand-over).
[[nodiscard]] efi_status efi_setup_5level_paging();
void switch_paging_levels();

// Loads the initial RAM disk below the limits; success without one leaves
// *initrd untouched.
[[nodiscard]] efi_status load_initial_ramdisk(uint64_t loaded_image, uint64_t soft_limit,
                                              uint64_t hard_limit, const movra_efi_initrd** initrd);

// A value of boot::efi_secureboot_mode (1, 2 or 3).
[[nodiscard]] uint32_t query_secure_boot_state();
efi_status install_random_seed_table();
void install_tpm_event_log();

// Fills bp->screen_info from the graphics output (all zero without one).
void setup_graphics(boot::boot_params* bp);
// setup_data records of the PCI option ROMs and of Apple's device
// properties.
void setup_pci_option_roms(boot::boot_params* bp);
void apply_apple_quirks(boot::boot_params* bp);

// Steps of efi_stub_entry that the stand-ins record, in call order.
enum later_step : uint8_t {
    step_5level_paging = 5,
    step_initrd = 10,
    step_secure_boot = 11,
    step_random_seed = 12,
    step_event_log = 13,
    step_graphics = 14,
    step_option_roms = 15,
    step_apple = 16,
    step_paging_switch = 22,
};

// What the stand-ins were last given.
struct later_steps_record {
    uint32_t measure_calls;
    uint64_t measured_data;
    uint64_t measured_size;
    uint32_t measured_row;
    uint32_t video_calls;
    char video_text[128];
    uint8_t steps[16];
    uint32_t step_count;
    uint64_t initrd_loaded_image;
    uint64_t initrd_soft_limit;
    uint64_t initrd_hard_limit;
};
extern later_steps_record later_steps_seen;

// What the stand-ins answer; all zero is the default.
struct later_steps_answers {
    efi_status paging_status;     // efi_setup_5level_paging
    efi_status initrd_status;     // load_initial_ramdisk
    uint8_t initrd_published;     // load_initial_ramdisk hands out `initrd`
    movra_efi_initrd initrd;
    uint32_t secure_boot_state;   // 0: efi_secureboot_mode_unknown
};
extern later_steps_answers later_steps_answer;

}  // namespace efi
