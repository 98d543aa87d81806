// raisecheck loaded from its built file: the suite run by the kunit stand-in.
#include "test_support.h"

namespace modhost::test {
namespace {

// Compared as a whole with the descriptions of the runs, so order counts as well as content;
// "Large result" is ninth, which the "ok 9" report lines rely on.
const std::vector<std::string> row_names = {"Power of zero",
                                            "Power of one",
                                            "Base zero",
                                            "Base one",
                                            "Two squared",
                                            "Two cubed",
                                            "Five raised to the fifth power",
                                            "Max base",
                                            "Large result"};

// Wrong only for exponent 0, where the power is 1, so a single row can fail.
u64 zero_for_exponent_zero(u64 base, unsigned int exp) { return exp == 0 ? 0 : reference_int_pow(base, exp); }
// Agrees with the power for some inputs: 2 * 2 is 4, but 2 * 3 is 6 instead of 8, and 2 * 63 gives
// the 126 reported for "Large result".
u64 multiplies(u64 base, unsigned int exp) { return base * exp; }

class raisecheck : public loader_fixture {
protected:
    // kunit comes first because raisecheck links against its exports. The checks are EXPECT since
    // ASSERT needs a void function, so callers test the result for null.
    loaded_module *load() {
        EXPECT_EQ(load_kunit(), 0);
        load_result r = load_module_file(ko_path("raisecheck"));
        EXPECT_EQ(r.error, 0) << r.message;
        return r.module;
    }
};

TEST_F(raisecheck, suite_passes_its_nine_rows_against_int_pow) {
    loaded_module *m = load();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->suite_results.size(), 1u);
    const kunit::suite_result &s = m->suite_results[0];
    EXPECT_EQ(s.name, "math-int_pow");
    EXPECT_TRUE(s.passed);
    ASSERT_EQ(s.cases.size(), 1u);
    EXPECT_EQ(s.cases[0].name, "int_pow_test");
    std::vector<std::string> runs;
    for (const kunit::run_result &r : s.cases[0].runs) {
        runs.push_back(r.description);
        EXPECT_TRUE(r.passed) << r.description;
    }
    EXPECT_EQ(runs, row_names);
    // Indentation shows nesting: eight spaces for a row, four for a case, none for the suite. The
    // spaces directly before "ok" also keep a "not ok" line from matching.
    EXPECT_NE(m->tap.find("        ok 9 Large result\n"), std::string::npos) << m->tap;
    EXPECT_NE(m->tap.find("    ok 1 int_pow_test\n"), std::string::npos) << m->tap;
    EXPECT_NE(m->tap.find("\nok 1 math-int_pow\n"), std::string::npos) << m->tap;
}

TEST_F(raisecheck, a_faulty_int_pow_fails_exactly_the_rows_it_gets_wrong) {
    struct row {
        const char *what;
        int_pow_fn fn;
        std::vector<std::string> failing;
        std::vector<std::string> report;  // text the failure report must hold
    };
    // The report prints values as signed, so 2 to the power 63 appears as a negative number next
    // to its hex form.
    const std::vector<row> rows = {
        {"0 for exponent 0",
         zero_for_exponent_zero,
         {"Power of zero"},
         {"        # int_pow_test: EXPECTATION FAILED at lib/math/tests/raisecheck.cpp:34\n"
          "        # Expected tc->expected_result == int_pow(tc->base, tc->exponent), but\n"
          "        #     tc->expected_result == 1 (0x1)\n"
          "        #     int_pow(tc->base, tc->exponent) == 0 (0x0)\n"
          "        not ok 1 Power of zero\n"}},
        {"multiplication",
         multiplies,
         {"Power of zero", "Base one", "Two cubed", "Five raised to the fifth power", "Large result"},
         {"tc->expected_result == -9223372036854775808 (0x8000000000000000)\n"
          "        #     int_pow(tc->base, tc->exponent) == 126 (0x7e)\n"
          "        not ok 9 Large result\n",
          "        ok 8 Max base\n", "# int_pow_test: pass:4 fail:5 skip:0 total:9\n", "\nnot ok 1 math-int_pow\n"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Must precede the load, because the suite runs while the module is loading.
        set_int_pow(r.fn);
        loaded_module *m = load();
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->suite_results.size(), 1u);
        EXPECT_FALSE(m->suite_results[0].passed);
        std::vector<std::string> failing;
        for (const kunit::run_result &run : m->suite_results[0].cases.at(0).runs) {
            if (!run.passed) failing.push_back(run.description);
            // Each row makes one expectation, so a failing row has exactly one failure recorded.
            EXPECT_EQ(run.failures.size(), run.passed ? 0u : 1u) << run.description;
        }
        EXPECT_EQ(failing, r.failing);
        for (const std::string &text : r.report) EXPECT_NE(m->tap.find(text), std::string::npos) << text << m->tap;
        // Both are unloaded so that the next faulty function meets a fresh load; raisecheck goes
        // first because it uses kunit's exports.
        ASSERT_EQ(unload_module("raisecheck"), 0);
        ASSERT_EQ(unload_kunit(), 0);
    }
}

}  // namespace
}  // namespace modhost::test
