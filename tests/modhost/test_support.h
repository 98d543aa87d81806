// Shared helpers of the loader tests: the built .ko files and their sections.
#pragma once
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel_runtime.h"
#include "module_loader.h"
#include "net_core.h"

namespace modhost::test {

inline std::string ko_path(const std::string &name) { return std::string(MODULE_DIR) + "/" + name + ".ko"; }

inline std::vector<uint8_t> read_ko(const std::string &name) {
  std::ifstream in(ko_path(name), std::ios::binary);
  EXPECT_TRUE(in) << ko_path(name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// File offset and size of a section of a (trusted, freshly built) object.
struct span {
  size_t offset, size;
};
inline span section_of(const std::vector<uint8_t> &b, const char *name) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, b.data(), sizeof eh);
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), b.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  const char *names = reinterpret_cast<const char *>(b.data() + sh[eh.e_shstrndx].sh_offset);
  for (const Elf64_Shdr &s : sh)
    if (std::strcmp(names + s.sh_name, name) == 0) return {s.sh_offset, s.sh_size};
  ADD_FAILURE() << "no section " << name;
  return {0, 0};
}

// Offset of the "__versions" record of `symbol`.
inline size_t version_record(const std::vector<uint8_t> &b, const std::string &symbol) {
  span v = section_of(b, "__versions");
  for (size_t off = v.offset; off + 64 <= v.offset + v.size; off += 64)
    if (symbol == reinterpret_cast<const char *>(b.data() + off + 8)) return off;
  ADD_FAILURE() << "no __versions record for " << symbol;
  return 0;
}

// Unloads whatever a test left loaded.
class loader_fixture : public ::testing::Test {
 protected:
  void SetUp() override { set_module_dir(MODULE_DIR); }
  void TearDown() override {
    for (const char *m : {"dummy", "raisecheck"})
      if (find_module(m)) {
        EXPECT_EQ(unload_module(m), 0) << m;
      }
    (void)unload_kunit();
    set_int_pow(nullptr);
    EXPECT_EQ(net::counters().lock_violations, 0u);
  }
};

}  // namespace modhost::test
