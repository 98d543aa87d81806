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

// Stands for the PCI option-ROM capture: no records.
void setup_pci_option_roms(boot::boot_params*) { record_step(step_option_roms); }

// Stands for the Apple quirks: nothing on any firmware.
void apply_apple_quirks(boot::boot_params*) { record_step(step_apple); }

}  // namespace efi
