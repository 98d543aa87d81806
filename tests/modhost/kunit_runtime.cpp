/*
 * Runs test suites and collects the outcome both as structured results and as TAP text. run_suites
 * walks the suites and their cases and hands each run to run_once, which gives the test a fresh
 * run_state through its framework pointer. When a check in the test fails,
 * __kunit_do_failed_assertion finds that state again, has the formatter it was given write the
 * details, and records the text. A run passes when it recorded no failure.
 */
#include "kunit_runtime.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel_runtime.h"

// The framework's text sink handed to assertion formatters.
struct string_stream {
    std::string text;
};

namespace modhost::kunit {
namespace {

// Per-run state behind kunit::framework.
struct run_state {
    std::vector<std::string> failures;
    // Set in run_once and valid only while that call is active.
    std::jmp_buf abort_run;
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 1023 characters is cut off, which also limits the result lines and failure
// text built with it.
std::string format(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Prefixes each line so that multi-line failure text stays a TAP comment. A final newline adds no
// extra line, while an empty line in the middle still gets its prefix.
void indent_lines(std::string &tap, const std::string &prefix, const std::string &text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        tap += prefix + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
}

run_result run_once(kunit_case &c, const void *param, int index, const std::string &desc, std::string &tap) {
    run_state state;
    ::kunit test{};
    test.name = c.name;
    test.param_value = param;
    test.param_index = index;
    test.framework = &state;
    // setjmp returns 0 on the direct call, which runs the case. A failed assertion jumps back here
    // with 1, which skips the rest of the case and goes on to build the result from the failures
    // recorded so far.
    if (setjmp(state.abort_run) == 0) c.run_case(&test);
    run_result r{desc, state.failures.empty(), state.failures};
    for (const std::string &f : state.failures) indent_lines(tap, "        # ", f);
    return r;
}

}  // namespace

std::vector<suite_result> run_suites(kunit_suite *const *suites, size_t count, const std::string &module,
                                     std::string &tap) {
    // Module code reaches per-CPU data through the GS base, so the thread needs a CPU before any
    // suite code is called.
    current_cpu();
    std::vector<suite_result> results;
    tap += "TAP version 14\n" + format("1..%zu\n", count);
    for (size_t s = 0; s < count; s++) {
        kunit_suite *suite = suites[s];
        suite_result sr{std::string(suite->name, strnlen(suite->name, KUNIT_SUITE_NAME_SIZE)), true, {}};
        size_t ncases = 0;
        while (suite->test_cases[ncases].run_case) ncases++;
        tap += "    # Subtest: " + sr.name + "\n    # module: " + module + "\n" + format("    1..%zu\n", ncases);
        // A suite without suite_init counts as set up. A nonzero result fails the suite at the end
        // even if its cases pass.
        bool suite_ok = !suite->suite_init || suite->suite_init(suite) == 0;
        for (size_t i = 0; i < ncases; i++) {
            kunit_case &c = suite->test_cases[i];
            case_result cr{c.name, true, {}};
            if (c.generate_params) {
                tap += std::string("        # Subtest: ") + c.name + "\n";
                char desc[KUNIT_PARAM_DESC_SIZE] = {};
                int index = 0;
                // The generator gets the previous parameter, null at first, and returns null when
                // done. If it leaves desc empty the run is named by its index, so the first is
                // param-0 though TAP numbers it 1.
                for (const void *p = c.generate_params(nullptr, desc); p; p = c.generate_params(p, desc)) {
                    std::string d = desc[0] ? std::string(desc, strnlen(desc, sizeof desc)) : format("param-%d", index);
                    run_result r = run_once(c, p, index, d, tap);
                    tap += format("        %s %d %s\n", r.passed ? "ok" : "not ok", index + 1, d.c_str());
                    cr.passed = cr.passed && r.passed;
                    cr.runs.push_back(r);
                    // Cleared so that a parameter without its own description does not inherit the
                    // previous one.
                    std::memset(desc, 0, sizeof desc);
                    index++;
                }
                size_t passed = 0;
                for (const run_result &r : cr.runs) passed += r.passed;
                // The plan line follows the runs because the number of parameters is known only
                // once the generator has finished.
                tap += format("        1..%d\n", index);
                tap += format("    # %s: pass:%zu fail:%zu skip:0 total:%d\n", c.name, passed, cr.runs.size() - passed,
                              index);
            } else {
                run_result r = run_once(c, nullptr, 0, c.name, tap);
                cr.passed = r.passed;
                cr.runs.push_back(r);
            }
            c.status = cr.passed ? 1 : 2;
            tap += format("    %s %zu %s\n", cr.passed ? "ok" : "not ok", i + 1, c.name);
            sr.passed = sr.passed && cr.passed;
            sr.cases.push_back(cr);
        }
        if (suite->suite_exit) suite->suite_exit(suite);
        sr.passed = sr.passed && suite_ok;
        size_t passed = 0;
        for (const case_result &c : sr.cases) passed += c.passed;
        tap += format("# %s: pass:%zu fail:%zu skip:0 total:%zu\n", sr.name.c_str(), passed, sr.cases.size() - passed,
                      sr.cases.size());
        tap += format("%s %zu %s\n", sr.passed ? "ok" : "not ok", s + 1, sr.name.c_str());
        results.push_back(sr);
    }
    return results;
}

}  // namespace modhost::kunit

// ---- Exports of the "kunit" module --------------------------------------------

extern "C" {

void kunit_binary_assert_format(const kunit_assert *assert, const va_format *message, string_stream *stream) {
    auto *binary = reinterpret_cast<const kunit_binary_assert *>(assert);
    const kunit_binary_assert_text *t = binary->text;
    stream->text += modhost::kunit::format(
        "Expected %s %s %s, but\n    %s == %lld (0x%llx)\n    %s == %lld (0x%llx)", t->left_text, t->operation,
        t->right_text, t->left_text, static_cast<long long>(binary->left_value),
        static_cast<unsigned long long>(binary->left_value), t->right_text, static_cast<long long>(binary->right_value),
        static_cast<unsigned long long>(binary->right_value));
    if (message && message->fmt) {
        char buf[512];
        // Uses up the caller's argument list, so the message can be formatted just once.
        std::vsnprintf(buf, sizeof buf, message->fmt, *message->va);
        stream->text += std::string("\n") + buf;
    }
}

void __kunit_do_failed_assertion(kunit *test, const kunit_loc *loc, kunit_assert_type type, const kunit_assert *assert,
                                 assert_format_t assert_format, const char *fmt, ...) {
    // Works only for a test set up by run_once, which stores the run_state here.
    auto *state = static_cast<modhost::kunit::run_state *>(test->framework);
    string_stream stream;
    stream.text = modhost::kunit::format("%s: %s FAILED at %s:%d\n", test->name,
                                         type == KUNIT_ASSERTION ? "ASSERTION" : "EXPECTATION", loc->file, loc->line);
    va_list ap;
    va_start(ap, fmt);
    // Points at ap, so the formatter has to finish with it before va_end.
    va_format message = {fmt, &ap};
    assert_format(assert, fmt ? &message : nullptr, &stream);
    va_end(ap);
    state->failures.push_back(stream.text);
    test->status = 2;
    // A failed assertion ends the run; an expectation lets it carry on.
    if (type == KUNIT_ASSERTION) std::longjmp(state->abort_run, 1);
}
}
