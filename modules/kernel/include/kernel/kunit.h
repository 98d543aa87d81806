// The unit-test framework's records as test modules see them. The framework
// itself is the "kunit" module (stand-in in tests/modhost).
#pragma once
#include "kernel/types.h"
#include <stdarg.h>

// Size of the description buffer passed to a generate_params function, terminator included, which
// makes 127 characters the longest description.
#define KUNIT_PARAM_DESC_SIZE 128
#define KUNIT_SUITE_NAME_SIZE 256

struct kunit;
struct string_stream;

// Four bytes of padding follow line so that the pointer is aligned, which gives the asserted 16
// bytes.
struct kunit_loc {
    int line;
    const char *file;
};
static_assert(sizeof(kunit_loc) == 16);

enum kunit_assert_type { KUNIT_ASSERTION = 0, KUNIT_EXPECTATION = 1 };
enum kunit_speed { KUNIT_SPEED_UNSET = 0, KUNIT_SPEED_VERY_SLOW = 1, KUNIT_SPEED_SLOW = 2, KUNIT_SPEED_NORMAL = 3 };

struct kunit_attributes {
    u32 speed;
    u32 reserved;
};

// Common part of every assertion record. The failure function receives a pointer to this part, and
// the formatter passed along with it has to know which record surrounds it.
struct kunit_assert {};

struct kunit_binary_assert_text {
    const char *operation;
    const char *left_text;
    const char *right_text;
};

struct kunit_binary_assert {
    // An empty struct normally takes at least one byte in C++, which alignment would round up to
    // 8. The attribute lets it share offset 0 with text, keeping the record at 24 bytes instead of
    // 32.
    [[no_unique_address]] kunit_assert assert;
    const kunit_binary_assert_text *text;
    // Unsigned operands are converted too, so a u64 of 1ull << 63 shows up here as
    // -9223372036854775808. The comparison itself is made earlier on the original types.
    s64 left_value;
    s64 right_value;
};
static_assert(sizeof(kunit_binary_assert) == 24);

struct va_format {
    const char *fmt;
    va_list *va;
};

typedef void (*assert_format_t)(const kunit_assert *assert, const va_format *message, string_stream *stream);

// One test case; generate_params, when set, makes it parameterised.
struct kunit_case {
    void (*run_case)(kunit *test);
    const char *name;
    // Called with null for the first parameter and then with its own previous result, until it
    // returns null. It also writes a description of the parameter to desc.
    const void *(*generate_params)(const void *prev, char *desc);
    kunit_attributes attr;
    u32 status;
    u32 reserved;
    const char *module_name;
    char *log;
};
static_assert(sizeof(kunit_case) == 56);
// Three pointers take 24 bytes and the attributes, status and reserved word 16 more, hence 40.
static_assert(__builtin_offsetof(kunit_case, module_name) == 40);

struct kunit_suite {
    // Stored inside the record rather than pointed to, so it accounts for 256 of the 320 bytes and
    // pushes test_cases to 256 + 4 * 8 = 288.
    char name[KUNIT_SUITE_NAME_SIZE];
    int (*suite_init)(kunit_suite *suite);
    void (*suite_exit)(kunit_suite *suite);
    int (*init)(kunit *test);
    void (*exit)(kunit *test);
    // Points to an array that ends with an empty case, as no count is kept.
    kunit_case *test_cases;
    kunit_attributes attr;
    u32 status;
    u32 reserved;
    char *log;
};
static_assert(sizeof(kunit_suite) == 320);
static_assert(__builtin_offsetof(kunit_suite, test_cases) == 288);

// The running test.
struct kunit {
    void *priv;
    const char *name;
    char *log;
    // KUNIT_EXPECT_EQ sets this before it compares, so it names the last expectation reached,
    // whether or not that one held.
    kunit_loc last_seen;
    // The current value from generate_params; the test casts it back to its own row type.
    const void *param_value;
    s32 param_index;
    u32 status;
    void *framework;
};
static_assert(sizeof(kunit) == 64);
static_assert(__builtin_offsetof(kunit, last_seen) == 24);
static_assert(__builtin_offsetof(kunit, param_value) == 40);

extern "C" {
void kunit_binary_assert_format(const kunit_assert *assert, const va_format *message, string_stream *stream);
// fmt is an optional extra message: KUNIT_EXPECT_EQ passes null for it. The format function is
// handed over separately and explains the failed comparison.
void __kunit_do_failed_assertion(kunit *test, const kunit_loc *loc, kunit_assert_type type, const kunit_assert *assert,
                                 assert_format_t assert_format, const char *fmt, ...);
}

// The initializers are positional, so they must follow the field order of kunit_case. The
// function's own name becomes the case name, and MODULE_NAME_TEXT must be defined wherever the
// macro is expanded.
#define KUNIT_CASE_PARAM(fn, gen)                                                                                      \
    { fn, #fn, gen, {KUNIT_SPEED_UNSET, 0}, 0, 0, MODULE_NAME_TEXT, nullptr }

// Lists suites in ".kunit_test_suites" for the framework to run at load.
#define kunit_test_suite(suite)                                                                                        \
    static kunit_suite *const __kunit_suites_##suite[]                                                                 \
        __attribute__((section(".kunit_test_suites"), used, aligned(8))) = {&suite}

// Equality expectation on integers: compares the values, reports them as s64.
#define KUNIT_EXPECT_EQ(test, left, right)                                                                             \
    do {                                                                                                               \
        const __typeof__(left) __left = (left);                                                                        \
        const __typeof__(right) __right = (right);                                                                     \
        static const kunit_binary_assert_text __text = {"==", #left, #right};                                          \
        static const kunit_loc __loc = {__LINE__, __FILE__};                                                           \
        (test)->last_seen.line = __loc.line;                                                                           \
        (test)->last_seen.file = __loc.file;                                                                           \
        if (!(__left == __right)) {                                                                                    \
            kunit_binary_assert __assertion = {{}, &__text, static_cast<s64>(__left), static_cast<s64>(__right)};      \
            __kunit_do_failed_assertion((test), &__loc, KUNIT_EXPECTATION, &__assertion.assert,                        \
                                        kunit_binary_assert_format, nullptr);                                          \
        }                                                                                                              \
    } while (0)
