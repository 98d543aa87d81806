// The image's x87 probe routine (boot/arch/x86/x87), run on the host's x87.
#include <gtest/gtest.h>

#include <cstdint>

#include "arch/cpu.h"

namespace {

uint16_t x87_status() {
    uint16_t sw;
    asm volatile("fnstsw %0" : "=m"(sw));
    return sw;
}

// FNINIT must undo what came before: a raised (masked) zero-divide flag
// and a control word other than the initial one. The two words come back
// where they belong.
TEST(X87Probe, StoresTheWordsFninitLeaves) {
    const uint16_t rounding_down_single = 0x047f;
    asm volatile("fldcw %0" : : "m"(rounding_down_single));
    asm volatile("fld1\n\tfldz\n\tfdivrp\n\tfstp %%st(0)" : : : "st", "st(1)");
    ASSERT_NE(x87_status() & 0x4, 0) << "no zero-divide flag to clear";

    uint16_t status = 0xffff, control = 0xffff;
    arch::x87_init_and_store(&status, &control);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(control, 0x037f);
    EXPECT_EQ(x87_status(), 0);
}

}  // namespace
