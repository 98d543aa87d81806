#include "efistub/later_steps.h"

#include "arch/cpu.h"
#include "decompressor/string.h"

namespace boot {

namespace {
constexpr uint32_t MSR_SEV_STATUS = 0xc0010131;
constexpr uint64_t SEV_SNP_ACTIVE = 1u << 2;
// All but bits 0, 1, 2, 7, 8, 9, 14 and 17.
constexpr uint64_t SNP_UNSUPPORTED_MASK = 0xfffffffffffdbc78ull;
}  // namespace

// The SEV status and SNP feature check of the encrypted-guest set-up; they
// move there when it is built.
uint64_t read_sev_status() {
    if (arch::cpuid(0x80000000, 0).eax <= 0x8000001e) return 0;
    if ((arch::cpuid(0x8000001f, 0).eax & 2) == 0) return 0;
    return arch::read_msr(MSR_SEV_STATUS);
}

uint64_t unsupported_snp_bits(uint64_t status) {
    return (status & SEV_SNP_ACTIVE) != 0 ? status & SNP_UNSUPPORTED_MASK : 0;
}

// Stands for the SEV guest set-up: nothing to set up outside an SEV guest.
// Weak, so the real set-up replaces it. The boot-protocol head calls it
// before the zero-initialised data is cleared: it must write nothing there.
[[gnu::weak]] void sev_guest_setup(boot_params*) {}

}  // namespace boot

namespace efi {

constinit later_steps_record later_steps_seen = {};
constinit later_steps_answers later_steps_answer = {};

namespace {
void record_step(later_step step) {
    if (later_steps_seen.step_count < sizeof(later_steps_seen.steps))
        later_steps_seen.steps[later_steps_seen.step_count++] = step;
}
}  // namespace

// Stand-in for the measurement step (TCG2 / confidential-computing log).
efi_status log_measured_event(uint64_t data, uint64_t size, uint32_t row) {
    ++later_steps_seen.measure_calls;
    later_steps_seen.measured_data = data;
    later_steps_seen.measured_size = size;
    later_steps_seen.measured_row = row;
    return EFI_UNSUPPORTED;
}

// Stand-in for the graphics-output request parser.
void parse_video_options(const char* text) {
    ++later_steps_seen.video_calls;
    const uint64_t n = boot::strnlen(text, sizeof(later_steps_seen.video_text) - 1);
    boot::memcpy(later_steps_seen.video_text, text, n);
    later_steps_seen.video_text[n] = 0;
}

// Stands for the 5-level paging preparation: 4-level paging is kept.
efi_status efi_setup_5level_paging() {
    record_step(step_5level_paging);
    return later_steps_answer.paging_status;
}

// Stands for the paging-level switch: nothing to switch with 4 levels kept.
void switch_paging_levels() { record_step(step_paging_switch); }

// Stands for the initial-RAM-disk loader: no initial RAM disk.
efi_status load_initial_ramdisk(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                                const movra_efi_initrd** initrd) {
    record_step(step_initrd);
    later_steps_seen.initrd_loaded_image = loaded_image;
    later_steps_seen.initrd_soft_limit = soft_limit;
    later_steps_seen.initrd_hard_limit = hard_limit;
    if (later_steps_answer.initrd_status != EFI_SUCCESS) return later_steps_answer.initrd_status;
    if (later_steps_answer.initrd_published != 0) *initrd = &later_steps_answer.initrd;
    return EFI_SUCCESS;
}

// Stands for the Secure Boot query: the state is unknown.
uint32_t query_secure_boot_state() {
    record_step(step_secure_boot);
    if (later_steps_answer.secure_boot_state != 0) return later_steps_answer.secure_boot_state;
    return boot::efi_secureboot_mode_unknown;
}

// Stands for the random-seed table: none is published.
efi_status install_random_seed_table() {
    record_step(step_random_seed);
    return EFI_UNSUPPORTED;
}

// Stands for the event-log capture: no log.
void install_tpm_event_log() { record_step(step_event_log); }

// Stands for the graphics step: no frame buffer is described.
void setup_graphics(boot::boot_params* bp) {
    record_step(step_graphics);
    boot::memset(&bp->screen_info, 0, sizeof(bp->screen_info));
}

// Stands for the PCI option-ROM capture: no records.
void setup_pci_option_roms(boot::boot_params*) { record_step(step_option_roms); }

// Stands for the Apple quirks: nothing on any firmware.
void apply_apple_quirks(boot::boot_params*) { record_step(step_apple); }

}  // namespace efi
