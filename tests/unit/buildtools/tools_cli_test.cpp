// Command lines of relocs and mkpayload: usage, refusals, exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// A status of -1 means that the tool could not be started or did not exit normally, which matches
// none of the expected values.
struct cli_result {
    int status;
    std::string output;  // stdout and stderr
};

cli_result run(const std::string& cmd) {
    cli_result r{-1, {}};
    // Standard error is merged into the pipe, because refusals and usage text may go to either
    // stream.
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
        // The exit status becomes available here, after the output has been read to its end.
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return r;
}

struct cli_case {
    const char* name;
    std::string cmd;
    int status;
    const char* says;
};

TEST(ToolCommandLines, StatusesAndMessages) {
    const std::string relocs = RELOCS_TOOL, mkpayload = MKPAYLOAD_TOOL;
    // The process id keeps test runs going on at the same time from sharing output files.
    const std::string out = "/tmp/tools-cli-" + std::to_string(getpid());
    // Help exits with 0, a refused input with 1 and a wrong command line with 2. The last case
    // passes the relocs program itself as a valid ELF file linked elsewhere.
    const cli_case cases[] = {
        {"relocs help", relocs + " --help", 0, "inverse 32-bit list"},
        {"relocs without arguments", relocs, 2, "usage: relocs"},
        {"relocs on a non-ELF file", relocs + " /etc/hostname " + out, 1, "not an ELF file"},
        {"relocs on a missing file", relocs + " /nonexistent " + out, 1, "/nonexistent"},
        {"mkpayload help", mkpayload + " --help", 0, "payload_constants"},
        {"mkpayload with a table that is not one",
         mkpayload + " " + KERNEL_STRIPPED_FILE + " /etc/hostname " + out + " " + out + ".h", 1,
         "not a relocation table"},
        {"mkpayload on an ELF not linked at the kernel's addresses",
         mkpayload + " " + relocs + " " + KERNEL_RELOCS_FILE + " " + out + " " + out + ".h", 1,
         "does not start at 0xffffffff81000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.cmd);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // Refused runs may leave no output, so the result of the removal is ignored.
    std::remove(out.c_str());
    std::remove((out + ".h").c_str());
}

}  // namespace
