// Hosted module loader: reads a built .ko, checks it as the kernel proper's
// loader would, maps and relocates it below 2 GiB, links it against the
// stand-in kernel's exports, sets its parameters and runs init and exit.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernel/module.h"
#include "kernel/module_tables.h"
#include "kunit_runtime.h"

namespace modhost {

struct loaded_module {
    std::string name;
    module *record = nullptr;  // the mapped ".gnu.linkonce.this_module"
    uint8_t *base = nullptr;
    size_t size = 0;
    std::map<std::string, std::string> modinfo;
    std::vector<std::string> depends;
    std::vector<kunit::suite_result> suite_results;      // suites run at load
    std::string tap;                                     // their report
    std::vector<std::pair<uint64_t, orc_entry>> unwind;  // by address
    struct range {
        uint64_t start, end;
    };
    std::vector<range> text;
    std::vector<uint64_t> section_address;  // by section index; 0 when not mapped
    struct function {
        uint64_t address, size;
        std::string name;
    };
    std::vector<function> functions;
};

struct load_result {
    int error = 0;        // 0 or a negative errno
    std::string message;  // the loader's refusal, as the kernel log would show it
    loaded_module *module = nullptr;
};

// Loads module bytes with a parameter string such as "numdummies=3".
load_result load_module(const std::vector<uint8_t> &bytes, const std::string &args = {});
load_result load_module_file(const std::string &path, const std::string &args = {});
// Runs the module's exit function and unmaps it; -2 if not loaded, -16 when
// another module depends on it.
int unload_module(const std::string &name);
loaded_module *find_module(const std::string &name);

// The stand-in "kunit" module: loading it makes its exports available.
int load_kunit();
int unload_kunit();

// Directory searched by on-demand loading; modules are found there by the
// "alias" entries of their ".modinfo".
void set_module_dir(const std::string &dir);
int request_module(const std::string &alias);

// One frame of a backtrace through module code.
struct unwind_frame {
    uint64_t ip;
    std::string module;    // empty: outside every module, where the unwind ends
    std::string function;  // the module function holding ip
};
// Unwinds with the modules' unwinder tables from a place in module code
// (ip, with its stack and frame pointers) until the chain leaves module code.
// The last frame is the first address outside every module; false with a
// reason when a frame has no rule.
bool unwind_modules(uint64_t ip, uint64_t sp, uint64_t bp, std::vector<unwind_frame> &frames, std::string &why);

// The kernel proper's version magic.
const char *kernel_vermagic();

}  // namespace modhost
