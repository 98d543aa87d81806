// The build checks run the way the build runs them (the bootcheck program,
// its exit status and report) on small objects made with the boot flags.
#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootcheck.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// A private directory per test: ctest runs test cases in parallel.
class scratch_dir {
public:
    scratch_dir() {
        // mkdtemp writes the chosen name over the X's, so it needs a string it can modify. If it
        // fails, path_ stays empty and the destructor removes nothing.
        std::string pattern = (fs::temp_directory_path() / "buildchecks.XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~scratch_dir() {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing out of the destructor.
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    // With empty content it creates nothing and just names a path, as for linker output. Otherwise
    // the temporary stream closes at the end of its statement, so the text is on disk before a
    // tool is given the path.
    std::string file(const std::string& name, const std::string& content = {}) const {
        const std::string p = (path_ / name).string();
        if (!content.empty()) std::ofstream(p) << content;
        return p;
    }

private:
    fs::path path_;
};

bool runs(const std::string& program) { return bootcheck::run({program, "--version"}).status == 0; }

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper function
// it would leave the helper and let the test carry on.
#define REQUIRE_TOOL(program)                                                                                          \
    do {                                                                                                               \
        if (!runs(program)) {                                                                                          \
            GTEST_SKIP() << program << " cannot run on this host";                                                     \
        }                                                                                                              \
    } while (0)

// The first argument names the check to run, such as "fpu"; the rest are that check's own
// operands.
bootcheck::run_output check(const strings& args) {
    strings argv = {BOOTCHECK};
    argv.insert(argv.end(), args.begin(), args.end());
    return bootcheck::run(argv);
}

// The protected-mode link of the image, without its linker script.
bootcheck::run_output link_pie(const std::string& out, const strings& objects, const std::string& entry) {
    strings argv = {LINKER, "-pie", "--no-dynamic-linker", "-z", "noexecstack", "-e", entry, "-o", out};
    argv.insert(argv.end(), objects.begin(), objects.end());
    return bootcheck::run(argv);
}

// Reads one path per line. A list that cannot be opened gives an empty result, so callers assert
// that it is not empty before relying on a check of it.
strings boot_objects() {
    strings objects;
    std::ifstream in(BOOT_OBJECTS_LIST);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) objects.push_back(line);
    return objects;
}

struct check_case {
    const char* what;
    strings objects;
    int status;                   // 0 clean, 1 findings
    const char* report_contains;  // in the findings, when status is 1
};

// Compares the exact status, so a checker that stops for another reason does not pass as one with
// findings. The text match then ties the rejection to the expected cause.
void expect_outcome(const check_case& c, const bootcheck::run_output& r) {
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 1) {
        EXPECT_NE(r.err.find(c.report_contains), std::string::npos) << r.err;
    }
}

TEST(DynamicRelocationCheck, RejectsAddressesHeldInStaticData) {
    REQUIRE_TOOL(LINKER);
    const check_case cases[] = {
        {"static pointer to a global", {FIXTURE_PIE_STATIC_POINTER}, 1, "R_X86_64_RELATIVE"},
        {"address taken PC-relative at run time", {FIXTURE_PIE_PC_RELATIVE}, 0, ""},
    };
    scratch_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case reuses this name; the link overwrites the previous output, and the assertion
        // below stops the test before a stale file could be checked.
        const std::string elf = dir.file("fixture.elf");
        const auto linked = link_pie(elf, c.objects, "fixture_entry");
        ASSERT_EQ(linked.status, 0) << linked.err;
        expect_outcome(c, check({"dynamic-relocs", elf}));
    }
}

TEST(FpuCheck, RejectsX87AndSseInstructions) {
    REQUIRE_TOOL(OBJDUMP);
    // The movaps case puts a clean object first, so it passes only if the checker looks beyond the
    // first object it is given.
    const check_case cases[] = {
        {"double arithmetic (SSE)", {FIXTURE_FPU_DOUBLE}, 1, "%xmm"},
        {"long double arithmetic (x87)", {FIXTURE_FPU_LONG_DOUBLE}, 1, "fld"},
        {"inline movaps under -mgeneral-regs-only", {FIXTURE_FPU_INTEGER_ONLY, FIXTURE_FPU_INLINE_MOVAPS}, 1, "movaps"},
        {"integer code", {FIXTURE_FPU_INTEGER_ONLY}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        strings args = {"fpu", "--objdump", OBJDUMP};
        args.insert(args.end(), c.objects.begin(), c.objects.end());
        expect_outcome(c, check(args));
    }
}

TEST(InitDataCheck, RejectsListedGlobalsOutsideInitialisedData) {
    struct list_case {
        check_case c;
        const char* list;  // nullptr: the boot image's own list
    };
    // The mangled-name case also covers the report: the list holds the mangled form, while the
    // finding must show boot::boot_params_ptr.
    const list_case cases[] = {
        {{"listed global left in .bss", {FIXTURE_INIT_DATA_IN_BSS}, 1, ".bss"}, nullptr},
        {{"listed global with BOOT_INIT_DATA", {FIXTURE_INIT_DATA_IN_DATA}, 0, ""}, nullptr},
        {{"listed by mangled name", {FIXTURE_INIT_DATA_IN_BSS}, 1, "boot::boot_params_ptr"},
         "_ZN4boot15boot_params_ptrE\n"},
        {{"COMMON symbol", {FIXTURE_INIT_DATA_COMMON}, 1, "COMMON"}, "early_common_value\n"},
        {{"unlisted global in .bss", {FIXTURE_INIT_DATA_IN_BSS}, 0, ""}, "boot::some_other_global\n"},
    };
    scratch_dir dir;
    for (const auto& [c, list] : cases) {
        SCOPED_TRACE(c.what);
        strings args = {"init-data", list ? dir.file("list.txt", list) : INIT_DATA_LIST};
        args.insert(args.end(), c.objects.begin(), c.objects.end());
        expect_outcome(c, check(args));
    }
}

TEST(BootLibraryLink, ImportsAreExactlyTheAllowList) {
    const strings library = boot_objects();
    ASSERT_FALSE(library.empty()) << "no objects listed in " << BOOT_OBJECTS_LIST;
    // Works on a copy, so each case adds its one fixture to the unmodified library.
    auto with = [&](const char* object) {
        strings objects = library;
        objects.push_back(object);
        return objects;
    };
    // The list is held to in both directions: an import missing from it is a finding, and so is an
    // entry that some object now defines.
    const check_case cases[] = {
        {"the boot library", library, 0, ""},
        {"a call to a routine nobody defines", with(FIXTURE_NEW_IMPORT), 1, "boot::routine_not_written_yet()"},
        {"an allowed import that is now defined", with(FIXTURE_LINK_STAND_INS), 1, "no longer undefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        strings args = {"undefined", UNDEFINED_ALLOWED_LIST};
        args.insert(args.end(), c.objects.begin(), c.objects.end());
        expect_outcome(c, check(args));
    }
}

TEST(BootLibraryLink, LinksAsPieWithoutDynamicRelocations) {
    REQUIRE_TOOL(LINKER);
    strings objects = boot_objects();
    ASSERT_FALSE(objects.empty()) << "no objects listed in " << BOOT_OBJECTS_LIST;
    // Without these two the link would fail on undefined symbols: the first supplies the entry
    // point, the second the symbols the rest of the image defines.
    objects.push_back(FIXTURE_LINK_ENTRY);
    objects.push_back(FIXTURE_LINK_STAND_INS);
    objects.push_back(LZ4_STATIC_LIBRARY);  // the decoder the image links
    scratch_dir dir;
    const std::string elf = dir.file("boot_lib64.elf");
    const auto linked = link_pie(elf, objects, "link_test_entry");
    ASSERT_EQ(linked.status, 0) << linked.err;

    // Zeroed first, so that if the read fails e_type stays ET_NONE and the comparison below fails.
    // A link at a fixed address would give ET_EXEC.
    Elf64_Ehdr eh{};
    std::ifstream(elf, std::ios::binary).read(reinterpret_cast<char*>(&eh), sizeof eh);
    EXPECT_EQ(eh.e_type, ET_DYN) << "not linked as a PIE";

    const auto r = check({"dynamic-relocs", elf});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The 16-bit setup stage's flag set, linked the way the setup stage is.
bootcheck::run_output link_setup16(const std::string& out, const std::string& object) {
    return bootcheck::run({LINKER, "-m", "elf_i386", "-T", SETUP16_LINKER_SCRIPT, "-o", out, object});
}

TEST(Setup16Flags, LinkWithoutLibgcc) {
    REQUIRE_TOOL(LINKER);
    scratch_dir dir;
    // The control: the same script and flags must link code without a division, so the failure
    // below can be put down to the division.
    const auto clean = link_setup16(dir.file("select.elf"), FIXTURE_SETUP16_SELECT);
    EXPECT_EQ(clean.status, 0) << clean.err;

    const auto division = link_setup16(dir.file("division.elf"), FIXTURE_SETUP16_U64_DIVISION);
    // A failing status alone could have another cause, such as a missing script, so the loop also
    // looks for the linker's message about each helper: one for the quotient, one for the
    // remainder.
    EXPECT_NE(division.status, 0) << "a u64 division linked without libgcc";
    for (const char* helper : {"__udivdi3", "__umoddi3"})
        EXPECT_NE(division.err.find(std::string("undefined reference to `") + helper), std::string::npos)
            << helper << " missing from: " << division.err;
}

TEST(Setup16Flags, EmitNoCmov) {
    REQUIRE_TOOL(OBJDUMP);
    // Counts mnemonics that begin with "cmov", so cmovl and cmovg both match. The object is
    // decoded as 16-bit code, since the default mode would misread its operand sizes. EXPECT is
    // used because ASSERT cannot return from a lambda that yields an int.
    auto cmov_count = [](const char* object) {
        std::vector<bootcheck::instruction> code;
        std::string error;
        EXPECT_TRUE(bootcheck::disassemble(OBJDUMP, object, {"-m", "i8086"}, &code, &error)) << error;
        int n = 0;
        for (const auto& i : code) n += i.mnemonic.rfind("cmov", 0) == 0;
        return n;
    };
    // The control shows that the fixture's selects do become cmov on a CPU
    // that has it, so its absence below comes from -march=i386.
    ASSERT_GT(cmov_count(FIXTURE_SETUP16_SELECT_I686), 0);
    EXPECT_EQ(cmov_count(FIXTURE_SETUP16_SELECT), 0);
}

}  // namespace
