#pragma once
#include <stddef.h>
#include <stdint.h>

// Privileged and model-specific CPU operations. The image links the real
// instructions (boot/arch/x86); host tests link a fake with the same names
// (tests/fakes/fake_arch.h). Every function is out of line so that either
// can be chosen at link time.

namespace arch {

struct cpuid_result {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// Operand of LIDT/SIDT (and LGDT/SGDT): limit and linear base address.
struct [[gnu::packed]] desc_ptr {
    uint16_t size;
    uint64_t address;
};
static_assert(sizeof(desc_ptr) == 10);
static_assert(offsetof(desc_ptr, size) == 0);
static_assert(offsetof(desc_ptr, address) == 2);

// RFLAGS.IF: maskable interrupts enabled.
inline constexpr uint64_t FLAGS_IF = 1u << 9;

[[nodiscard]] cpuid_result cpuid(uint32_t leaf, uint32_t subleaf);

[[nodiscard]] uint64_t read_msr(uint32_t msr);
void write_msr(uint32_t msr, uint64_t value);

[[nodiscard]] uint64_t read_cr0();
void write_cr0(uint64_t value);
[[nodiscard]] uint64_t read_cr2();
[[nodiscard]] uint64_t read_cr3();
void write_cr3(uint64_t value);
[[nodiscard]] uint64_t read_cr4();
void write_cr4(uint64_t value);

[[nodiscard]] uint64_t read_flags();
void write_flags(uint64_t value);
void cli();
void sti();

// One RDRAND attempt: true and *value set when the CPU delivered a number.
[[nodiscard]] bool rdrand64(uint64_t* value);
[[nodiscard]] uint64_t rdtsc();

void lidt(const desc_ptr& descriptor);
[[nodiscard]] desc_ptr sidt();

// Spin-loop hint.
void pause();

// Waits for the next interrupt. A stop is written as `for (;;) arch::hlt();`;
// on the host the fake throws instead of returning, which ends that loop
// inside the test.
void hlt();

}  // namespace arch
