// Stand-in for the "kunit" module: runs the suites a module lists in
// ".kunit_test_suites" and reports them as TAP-style text.
#pragma once
#include <string>
#include <vector>

#include "kernel/kunit.h"

namespace modhost::kunit {

struct run_result {  // one run of a case: one parameter row, or the case itself
    std::string description;
    bool passed;
    std::vector<std::string> failures;  // text of each failed expectation
};

struct case_result {
    std::string name;
    bool passed;
    std::vector<run_result> runs;
};

struct suite_result {
    std::string name;
    bool passed;
    std::vector<case_result> cases;
};

// Runs the suites on the calling thread; appends the report to `tap`.
std::vector<suite_result> run_suites(kunit_suite *const *suites, size_t count, const std::string &module,
                                     std::string &tap);

}  // namespace modhost::kunit
