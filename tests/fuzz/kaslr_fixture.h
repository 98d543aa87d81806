#pragma once
#include <stdint.h>

#include "fake_arch.h"
#include "fake_console.h"
#include "fake_phys.h"

// What the randomiser's fuzzers share: the image they place and a machine
// with a TSC but no RDRAND, cleared before each run.

namespace kaslr_fixture {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t OUTPUT = 16 * MiB;
constexpr uint64_t INPUT = 18 * MiB;
constexpr uint64_t IMAGE = 8 * MiB;

inline uint64_t end_of(uint64_t start, uint64_t size) { return size > UINT64_MAX - start ? UINT64_MAX : start + size; }

inline void reset_machine() {
    fake::reset_phys();
    fake::reset_arch();
    fake::console_reset();
    fake::set_cpuid_leaf(0, {1, 0, 0, 0});
    fake::set_cpuid_leaf(1, {0x600, 0, 0, 1u << 4});  // TSC, no RDRAND
    fake::set_tsc(0x1234567, 0);
}

}  // namespace kaslr_fixture
