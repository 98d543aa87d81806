// Hosted module loader: reads a built .ko, checks it as the kernel proper's
// loader would, maps and relocates it below 2 GiB, links it against the
// stand-in kernel's exports, sets its parameters and runs init and exit.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernel/module.h"
#include "kunit_runtime.h"

namespace modhost {

struct loaded_module {
  std::string name;
  module *record = nullptr;  // the mapped ".gnu.linkonce.this_module"
  uint8_t *base = nullptr;
  size_t size = 0;
  std::map<std::string, std::string> modinfo;
  std::vector<std::string> depends;
  std::vector<kunit::suite_result> suite_results;  // suites run at load
  std::string tap;                                 // their report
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

// The kernel proper's version magic.
const char *kernel_vermagic();

}  // namespace modhost
