// bootcheck: build checks on the boot image's objects and links.
// Exit status 0 when clean, 1 with the findings on stderr, 2 when the
// input could not be checked.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bootcheck.h"

namespace {

// Returns the bad-usage status so that main can print the text and leave in a single return
// statement.
int usage() {
    std::fprintf(stderr, "usage: bootcheck dynamic-relocs LINKED-ELF\n"
                         "       bootcheck fpu --objdump PROGRAM OBJECT...\n"
                         "       bootcheck init-data SYMBOL-LIST OBJECT...\n"
                         "       bootcheck undefined SYMBOL-LIST OBJECT...\n");
    return 2;
}

// Turns a check's result into the exit status. An error is tested first and hides the findings,
// because a check that could not run proves nothing about its input. The advice is printed once,
// after the list of findings, and not with an error.
int report(const char* check, const bootcheck::result& r, const char* advice) {
    if (!r.error.empty()) {
        std::fprintf(stderr, "bootcheck %s: %s\n", check, r.error.c_str());
        return 2;
    }
    if (r.findings.empty()) return 0;
    std::fprintf(stderr, "bootcheck %s: %zu problem(s):\n", check, r.findings.size());
    for (const auto& f : r.findings) std::fprintf(stderr, "  %s\n", f.c_str());
    std::fprintf(stderr, "%s\n", advice);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Past this point argv[1] exists and rest holds at least one element, so the tests below may
    // read rest[0].
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (cmd == "dynamic-relocs" && rest.size() == 1)
        return report(cmd.c_str(), bootcheck::dynamic_relocations(rest[0]),
                      "The image applies no relocations at run time: static data must not hold an address.");
    // Three arguments are the minimum: the option, the objdump program and one object. An empty
    // object list thus ends in the usage text instead of passing with no findings.
    if (cmd == "fpu" && rest.size() >= 3 && rest[0] == "--objdump")
        return report(cmd.c_str(), bootcheck::fpu_instructions(rest[1], {rest.begin() + 2, rest.end()}),
                      "Boot code runs without FPU/SSE state: use integer code only.");
    if ((cmd == "init-data" || cmd == "undefined") && rest.size() >= 2) {
        std::vector<std::string> list;
        std::string error;
        // An unreadable list ends the run with status 2 before any object is examined.
        if (!bootcheck::read_list(rest[0], &list, &error)) {
            std::fprintf(stderr, "bootcheck %s: %s\n", cmd.c_str(), error.c_str());
            return 2;
        }
        const std::vector<std::string> objects(rest.begin() + 1, rest.end());
        if (cmd == "init-data")
            return report(cmd.c_str(), bootcheck::init_data_placement(list, objects),
                          "Globals used before .bss is cleared need BOOT_INIT_DATA (boot/compiler.h).");
        return report(cmd.c_str(), bootcheck::undefined_symbols(list, objects),
                      "Update the allow-list and the link-test stand-ins together.");
    }
    // Reached by an unknown command and also by a known one with the wrong number of arguments.
    return usage();
}
