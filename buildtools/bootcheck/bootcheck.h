#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Checks on the boot image's objects and links. Each check lists what it
// found wrong, one line per finding, or fails with an error when its input
// cannot be read.
namespace bootcheck {

struct result {
    std::vector<std::string> findings;
    std::string error;  // empty unless the check could not run
};

// A linked PIE carries no dynamic relocation: no entry in an allocated
// REL/RELA section, no DT_REL/DT_RELA/DT_RELR/DT_JMPREL/DT_TEXTREL and no
// DF_TEXTREL in its dynamic table.
[[nodiscard]] result dynamic_relocations(const std::string& path);

// No instruction that touches x87, MMX or SSE/AVX state, judged from
// objdump's disassembly of each object.
[[nodiscard]] result fpu_instructions(const std::string& objdump, const std::vector<std::string>& objects);

// Every listed symbol (mangled or demangled) that one of the objects
// defines sits in a writable, initialised .data* section: never .bss,
// COMMON or read-only data.
[[nodiscard]] result init_data_placement(const std::vector<std::string>& symbols,
                                         const std::vector<std::string>& objects);

// The symbols the objects reference but do not define are exactly the
// listed ones (mangled or demangled): a new import and a stale list entry
// are both findings.
[[nodiscard]] result undefined_symbols(const std::vector<std::string>& allowed,
                                       const std::vector<std::string>& objects);

// One entry per non-empty line; '#' starts a comment line.
[[nodiscard]] bool read_list(const std::string& path, std::vector<std::string>* entries, std::string* error);

struct instruction {
    std::string object;
    std::string function;
    uint64_t address;
    std::string mnemonic;  // prefixes such as rep or lock dropped
    std::string operands;
};
[[nodiscard]] bool disassemble(const std::string& objdump, const std::string& object,
                               const std::vector<std::string>& extra_args, std::vector<instruction>* out,
                               std::string* error);

struct run_output {
    int status;  // exit status, or -1 when the program did not run or exit
    std::string out;
    std::string err;
};
[[nodiscard]] run_output run(const std::vector<std::string>& argv);

}  // namespace bootcheck
