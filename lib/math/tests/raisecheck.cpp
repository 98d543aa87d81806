// Unit-test suite of int_pow.
#include "kernel/kernel.h"
#include "kernel/kunit.h"
#include "kernel/module.h"

// One row of the table: int_pow(base, exponent) must be expected_result.
struct test_case_params {
    u64 base;
    unsigned int exponent;
    u64 expected_result;
    const char *name;
};

// The last two rows probe the limits of u64: the largest base must survive exponent 1, and 2 to
// the 63rd sets the top bit, the largest power of two that fits.
static const test_case_params params[] asm("params") = {
    {64, 0, 1, "Power of zero"},
    {64, 1, 64, "Power of one"},
    {0, 5, 0, "Base zero"},
    {1, 64, 1, "Base one"},
    {2, 2, 4, "Two squared"},
    {2, 3, 8, "Two cubed"},
    {5, 5, 3125, "Five raised to the fifth power"},
    {~0ull, 1, ~0ull, "Max base"},
    {2, 63, 1ull << 63, "Large result"},
};
constexpr unsigned params_count = sizeof(params) / sizeof(params[0]);

extern "C" {

// The copy is bounded by KUNIT_PARAM_DESC_SIZE, so desc must have room for that many bytes.
static void get_desc(const test_case_params *t, char *desc) { strscpy(desc, t->name, KUNIT_PARAM_DESC_SIZE); }

static void int_pow_test(kunit *test) {
    // The cast relies on param_value being a row pointer that int_pow_gen_params returned.
    const test_case_params *tc = static_cast<const test_case_params *>(test->param_value);

    KUNIT_EXPECT_EQ(test, tc->expected_result, int_pow(tc->base, tc->exponent));
}

// Works as an iterator: a null prev yields the first row, a row yields its successor, and the row
// after the last yields null, which ends the run. desc is written only when a row is returned.
static const void *int_pow_gen_params(const void *prev, char *desc) {
    const test_case_params *next = prev ? static_cast<const test_case_params *>(prev) + 1 : params;
    if (next >= params + params_count) return nullptr;
    get_desc(next, desc);
    return next;
}

}  // extern "C"

// The suite holds just a pointer to this array and no count, so the empty entry marks its end.
static kunit_case math_int_pow_test_cases[] asm("math_int_pow_test_cases") = {
    KUNIT_CASE_PARAM(int_pow_test, int_pow_gen_params),
    {},
};

static kunit_suite int_pow_test_suite asm("int_pow_test_suite") = {
    .name = "math-int_pow",
    .suite_init = nullptr,
    .suite_exit = nullptr,
    .init = nullptr,
    .exit = nullptr,
    .test_cases = math_int_pow_test_cases,
    .attr = {},
    .status = 0,
    .reserved = 0,
    .log = nullptr,
};

kunit_test_suite(int_pow_test_suite);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("math.int_pow KUnit test suite");
