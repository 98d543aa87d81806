// The loader refuses what the kernel proper would refuse, and links the rest.
#include <functional>
#include <regex>

using namespace std::string_literals;

#include "export_list.h"
#include "test_support.h"

namespace modhost::test {
namespace {

void replace_in(std::vector<uint8_t> &b, span where, const std::string &from, const std::string &to) {
  ASSERT_EQ(from.size(), to.size());
  auto first = b.begin() + long(where.offset);
  auto it = std::search(first, first + long(where.size), from.begin(), from.end());
  ASSERT_NE(it, first + long(where.size)) << from;
  std::copy(to.begin(), to.end(), it);
}

struct refusal_case {
  const char *what;
  const char *module;
  std::function<void(std::vector<uint8_t> &)> mutate;
  const char *args;
  bool with_kunit;
  int error;
  const char *message;  // regular expression
};

class refusals : public loader_fixture {};

TEST_F(refusals, mutated_copies_are_refused_and_leave_nothing_behind) {
  const std::vector<refusal_case> cases = {
      {"vermagic without its final blank", "dummy",
       [](auto &b) { replace_in(b, section_of(b, ".modinfo"), "modversions \0"s, "modversions\0\0"s); },
       "", false, -8, "dummy: version magic '6.12.0-03-darveno SMP preempt mod_unload modversions' "
                      "should be '6.12.0-03-darveno SMP preempt mod_unload modversions '"},
      {"vermagic of another release", "dummy",
       [](auto &b) { replace_in(b, section_of(b, ".modinfo"), "6.12.0-03-", "6.12.0-04-"); }, "", false,
       -8, "version magic '6.12.0-04-darveno .*' should be"},
      {"a changed checksum", "dummy", [](auto &b) { b[version_record(b, "consume_skb")] ^= 0x10; }, "",
       false, -22, "dummy: disagrees about version of symbol consume_skb"},
      {"a used symbol without a record", "raisecheck",
       [](auto &b) { b[version_record(b, "int_pow") + 8] = 'I'; }, "", true, -22,
       "raisecheck: no symbol version for int_pow"},
      {"module_layout missing", "dummy", [](auto &b) { b[version_record(b, "module_layout") + 8] = 'M'; },
       "", false, -8, "dummy: no symbol version for module_layout"},
      {"module_layout of another layout", "raisecheck",
       [](auto &b) { b[version_record(b, "module_layout")] ^= 0x01; }, "", true, -8,
       "raisecheck: disagrees about version of symbol module_layout"},
      {"raisecheck before kunit", "raisecheck", [](auto &) {}, "", false, -2,
       "raisecheck: Unknown symbol (kunit_binary_assert_format|__kunit_do_failed_assertion) \\(err -2\\)"},
      {"a parameter value that is not an int", "dummy", [](auto &) {}, "numdummies=three", false, -22,
       "dummy: 'three' invalid for parameter 'numdummies'"},
      {"a truncated file", "dummy", [](auto &b) { b.resize(b.size() / 2); }, "", false, -8,
       "out of bounds"},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = read_ko(c.module);
    c.mutate(bytes);
    if (c.with_kunit) {
      ASSERT_EQ(load_kunit(), 0);
    }
    load_result r = load_module(bytes, c.args);
    EXPECT_EQ(r.error, c.error) << r.message;
    EXPECT_TRUE(std::regex_search(r.message, std::regex(c.message))) << r.message;
    EXPECT_EQ(r.module, nullptr);
    EXPECT_EQ(find_module(c.module), nullptr);
    EXPECT_FALSE(net::kind_registered("dummy"));
    EXPECT_TRUE(net::devices().empty());
    if (c.with_kunit) {
      EXPECT_EQ(unload_kunit(), 0);
    }
  }
}

TEST_F(refusals, unmodified_modules_load_below_2_gib_with_their_records) {
  ASSERT_EQ(load_kunit(), 0);
  for (const char *name : {"dummy", "raisecheck"}) {
    SCOPED_TRACE(name);
    load_result r = load_module_file(ko_path(name));
    ASSERT_EQ(r.error, 0) << r.message;
    const uint64_t rec = reinterpret_cast<uint64_t>(r.module->record);
    EXPECT_LT(rec + sizeof(module), 1ull << 31);
    EXPECT_STREQ(r.module->record->name, name);
    EXPECT_EQ(r.module->modinfo["vermagic"], kernel_vermagic());
    EXPECT_EQ(load_module_file(ko_path(name)).error, -17) << "loaded twice";
  }
  EXPECT_NE(find_module("dummy")->record->init, nullptr);
  EXPECT_NE(find_module("dummy")->record->exit, nullptr);
  EXPECT_EQ(find_module("raisecheck")->record->init, nullptr);
  EXPECT_EQ(find_module("raisecheck")->record->exit, nullptr);
  EXPECT_EQ(find_module("raisecheck")->depends, std::vector<std::string>{"kunit"});
  EXPECT_EQ(unload_kunit(), -16) << "kunit is in use by raisecheck";
}

TEST_F(refusals, every_listed_export_is_provided_by_the_stand_in) {
  ASSERT_EQ(load_kunit(), 0);
  for (const kexports::export_decl &e : kexports::all()) {
    uint64_t address = 0;
    if (std::string(e.name) == "module_layout") {
      EXPECT_FALSE(find_export(e.name, address)) << "a record only, never linked";
      continue;
    }
    EXPECT_TRUE(find_export(e.name, address)) << e.name;
    EXPECT_LT(address, 1ull << 31) << e.name << " must be reachable from module code";
  }
  ASSERT_EQ(unload_kunit(), 0);
  uint64_t address = 0;
  EXPECT_FALSE(find_export("kunit_binary_assert_format", address)) << "only while kunit is loaded";
}

}  // namespace
}  // namespace modhost::test
