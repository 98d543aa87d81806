// The x87 seam of arch/cpu.h, in an object of its own: a test of the real
// routine links boot/arch/x86/x87 instead and never pulls this one in.
#include "fake_arch.h"

namespace fake {
namespace {

std::optional<x87_words> answer;
unsigned probes = 0;

}  // namespace

void set_x87(std::optional<x87_words> words) {
    answer = words;
    probes = 0;
}

unsigned x87_probes() { return probes; }

}  // namespace fake

// Faults as FNINIT does (#NM) while CR0.EM or CR0.TS is set; without an x87
// the two words keep what the caller put there.
namespace arch {

extern "C" void x87_init_and_store(uint16_t* status, uint16_t* control) {
    if ((read_cr0() & (x86::CR0_EM | x86::CR0_TS)) != 0) throw fake::arch_fault("FNINIT with CR0.EM or CR0.TS set");
    ++fake::probes;
    if (!fake::answer) return;
    *status = fake::answer->status;
    *control = fake::answer->control;
}

}  // namespace arch
