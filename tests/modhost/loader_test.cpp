// The loader refuses what the kernel proper would refuse, and links the rest.
#include <functional>
#include <regex>

using namespace std::string_literals;

#include "export_list.h"
#include "test_support.h"

namespace modhost::test {
namespace {

// Overwrites the first match inside one section. Both texts must have the same length, because a
// size change would shift all later file offsets. A failed ASSERT returns from this helper only,
// not from the test that called it.
void replace_in(std::vector<uint8_t> &b, span where, const std::string &from, const std::string &to) {
    ASSERT_EQ(from.size(), to.size());
    auto first = b.begin() + long(where.offset);
    // The search stops at the section's end, so the same text in another section cannot be edited
    // by mistake.
    auto it = std::search(first, first + long(where.size), from.begin(), from.end());
    ASSERT_NE(it, first + long(where.size)) << from;
    std::copy(to.begin(), to.end(), it);
}

// One row of the table: an edit to a fresh copy of a module, the conditions of the load, and the
// refusal it must cause.
struct refusal_case {
    const char *what;
    const char *module;
    // Left empty in the rows where the refusal comes from the arguments or from kunit being
    // absent, not from the file.
    std::function<void(std::vector<uint8_t> &)> mutate;
    const char *args;
    // Set for raisecheck rows that must get past symbol lookup or stay comparable with them;
    // raisecheck's imports resolve only while kunit is loaded.
    bool with_kunit;
    // A negated errno: -8 is ENOEXEC, -22 EINVAL and -2 ENOENT.
    int error;
    const char *message;  // regular expression
};

class refusals : public loader_fixture {};

// Each row makes one change and expects the first check that notices it to answer. The error
// depends on the step: a flipped checksum bit gives -22 for consume_skb, checked while linking,
// but -8 for module_layout, checked before anything is mapped.
TEST_F(refusals, mutated_copies_are_refused_and_leave_nothing_behind) {
    const std::vector<refusal_case> cases = {
        {"vermagic without its final blank", "dummy",
         [](auto &b) { replace_in(b, section_of(b, ".modinfo"), "modversions \0"s, "modversions\0\0"s); }, "", false,
         -8,
         "dummy: version magic '6.12.0-03-darveno SMP preempt mod_unload modversions' "
         "should be '6.12.0-03-darveno SMP preempt mod_unload modversions '"},
        {"vermagic of another release", "dummy",
         [](auto &b) { replace_in(b, section_of(b, ".modinfo"), "6.12.0-03-", "6.12.0-04-"); }, "", false, -8,
         "version magic '6.12.0-04-darveno .*' should be"},
        {"a changed checksum", "dummy", [](auto &b) { b[version_record(b, "consume_skb")] ^= 0x10; }, "", false, -22,
         "dummy: disagrees about version of symbol consume_skb"},
        {"a used symbol without a record", "raisecheck", [](auto &b) { b[version_record(b, "int_pow") + 8] = 'I'; }, "",
         true, -22, "raisecheck: no symbol version for int_pow"},
        {"module_layout missing", "dummy", [](auto &b) { b[version_record(b, "module_layout") + 8] = 'M'; }, "", false,
         -8, "dummy: no symbol version for module_layout"},
        {"module_layout of another layout", "raisecheck",
         [](auto &b) { b[version_record(b, "module_layout")] ^= 0x01; }, "", true, -8,
         "raisecheck: disagrees about version of symbol module_layout"},
        {"raisecheck before kunit", "raisecheck", [](auto &) {}, "", false, -2,
         "raisecheck: Unknown symbol (kunit_binary_assert_format|__kunit_do_failed_assertion) \\(err -2\\)"},
        {"a parameter value that is not an int", "dummy", [](auto &) {}, "numdummies=three", false, -22,
         "dummy: 'three' invalid for parameter 'numdummies'"},
        {"a trace site that holds no trace call", "dummy", [](auto &b) { add_to_addend(b, ".rela__mcount_loc", 3, 1); },
         "", false, -8,
         "dummy: __mcount_loc entry 3 \\(\\.[a-z]+\\.?text\\+0x[0-9a-f]+\\) is not a call of __fentry__"},
        {"a padding entry that is not padding", "raisecheck",
         [](auto &b) { add_to_addend(b, ".rela__patchable_function_entries", 0, 4); }, "", true, -8,
         "raisecheck: __patchable_function_entries entry 0 .* is not function padding"},
        {"a call site that holds no call", "dummy", [](auto &b) { add_to_addend(b, ".rela.call_sites", 5, 1); }, "",
         false, -8, "dummy: .call_sites entry 5 .* is not a call"},
        {"a return site that is no jump to the thunk", "raisecheck",
         [](auto &b) { add_to_addend(b, ".rela.return_sites", 0, 1); }, "", true, -8,
         "raisecheck: .return_sites entry 0 .* is not a jump to the return thunk"},
        {"a static call that is no call of its trampoline", "dummy",
         [](auto &b) { add_to_addend(b, ".rela.static_call_sites", 0, 1); }, "", false, -8,
         "dummy: .static_call_sites entry 0 .* is not a call of its trampoline"},
        {"a static call keyed by no trampoline", "dummy",
         [](auto &b) { set_rela_info(b, ".rela.static_call_sites", 1, symbol_index(b, "consume_skb"), R_X86_64_PC32); },
         "", false, -8, "dummy: .static_call_sites entry 0 .* names no static-call trampoline"},
        {"unwinder entries out of order", "dummy",
         [](auto &b) {  // entries 1 and 2 swap places
             // Filled from entry 2's addend; this callback and the next only read the record they
             // are given.
             int64_t second = 0;
             edit_rela(b, ".rela.orc_unwind_ip", 2, [&](Elf64_Rela &r) { second = r.r_addend; });
             // The distance from entry 1's addend to entry 2's. With addends 0x10 and 0x18 it is
             // 8.
             int64_t delta = 0;
             edit_rela(b, ".rela.orc_unwind_ip", 1, [&](Elf64_Rela &r) { delta = second - r.r_addend; });
             // Adding the distance here and subtracting it from entry 2 exchanges the two addends:
             // 0x10 and 0x18 become 0x18 and 0x10. Entry 2 is then the first one lower than its
             // predecessor, which is why the message names it.
             add_to_addend(b, ".rela.orc_unwind_ip", 1, delta);
             add_to_addend(b, ".rela.orc_unwind_ip", 2, -delta);
         },
         "", false, -8, "dummy: .orc_unwind_ip entry 2 is out of order"},
        {"an unwinder entry outside the text", "raisecheck",
         [](auto &b) { add_to_addend(b, ".rela.orc_unwind_ip", 1, 0x100000); }, "", true, -8,
         "raisecheck: .orc_unwind_ip entry 1 lies outside .text"},
        {"an unwinder entry against another section", "dummy",
         [](auto &b) { set_rela_info(b, ".rela.orc_unwind_ip", 0, symbol_index(b, "__this_module"), R_X86_64_PC32); },
         "", false, -8,
         "dummy: .orc_unwind_ip entry 0 is a relocation against .gnu.linkonce.this_module, not the "
         "module's text"},
        {"a trace site as a relocation of another kind", "dummy",
         [](auto &b) {
             // Only the type half of r_info changes. The symbol index is kept, so the kind of
             // relocation is the one thing left to object to.
             edit_rela(b, ".rela__mcount_loc", 0,
                       [](Elf64_Rela &r) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), R_X86_64_32S); });
         },
         "", false, -8, "dummy: __mcount_loc entry 0 is not a relocation of the expected kind"},
        {"an unwinder table of another format", "dummy",
         [](auto &b) { b[section_of(b, ".orc_header").offset + 7] ^= 1; }, "", false, -8,
         "dummy: unwinder table format differs from the kernel's \\(.orc_header\\)"},
        {"a truncated file", "dummy", [](auto &b) { b.resize(b.size() / 2); }, "", false, -8, "out of bounds"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Read again for each row, so that edits do not add up from one row to the next.
        std::vector<uint8_t> bytes = read_ko(c.module);
        c.mutate(bytes);
        if (c.with_kunit) {
            ASSERT_EQ(load_kunit(), 0);
        }
        // Taken after kunit is loaded and before the module is, so a difference afterwards can
        // come only from the refused load.
        const uint64_t mapped = module_mapping_bytes();
        load_result r = load_module(bytes, c.args);
        EXPECT_EQ(module_mapping_bytes(), mapped) << "the module's mapping is released";
        EXPECT_EQ(r.error, c.error) << r.message;
        // A search, not a full match: a row may give just a fragment, but literal dots and
        // parentheses need escaping.
        EXPECT_TRUE(std::regex_search(r.message, std::regex(c.message))) << r.message;
        // The late refusals matter most here. A bad parameter value, for instance, is found when
        // the module is already mapped, relocated and patched.
        EXPECT_EQ(r.module, nullptr);
        EXPECT_EQ(find_module(c.module), nullptr);
        // Holds for raisecheck rows too, since no row lets dummy's init run.
        EXPECT_FALSE(net::kind_registered("dummy"));
        EXPECT_TRUE(net::devices().empty());
        // Lets the next row's load_kunit return 0 instead of -17. It also shows that no refused
        // module stayed listed as a user of kunit, which would give -16.
        if (c.with_kunit) {
            EXPECT_EQ(unload_kunit(), 0);
        }
    }
}

// The counterpart of the table above: the same files without edits must pass every check. Kunit
// goes first because raisecheck imports from it.
TEST_F(refusals, unmodified_modules_load_below_2_gib_with_their_records) {
    ASSERT_EQ(load_kunit(), 0);
    for (const char *name : {"dummy", "raisecheck"}) {
        SCOPED_TRACE(name);
        const uint64_t mapped = module_mapping_bytes();
        load_result r = load_module_file(ko_path(name));
        ASSERT_EQ(r.error, 0) << r.message;
        // The size compared is that of the whole mapping, rounded up to pages, not the sum of the
        // section sizes.
        EXPECT_EQ(module_mapping_bytes(), mapped + r.module->size) << "the module keeps its mapping";
        const uint64_t rec = reinterpret_cast<uint64_t>(r.module->record);
        // The end of the record is tested, not just its start, since all of it has to be reachable
        // through 32-bit addresses.
        EXPECT_LT(rec + sizeof(module), 1ull << 31);
        EXPECT_STREQ(r.module->record->name, name);
        EXPECT_EQ(r.module->modinfo["vermagic"], kernel_vermagic());
        // The second load is turned down by name before anything is mapped, and the first copy
        // stays listed.
        EXPECT_EQ(load_module_file(ko_path(name)).error, -17) << "loaded twice";
    }
    // Dummy has both hooks. Raisecheck has neither, so loading it only runs its suites and
    // unloading it calls nothing.
    EXPECT_NE(find_module("dummy")->record->init, nullptr);
    EXPECT_NE(find_module("dummy")->record->exit, nullptr);
    EXPECT_EQ(find_module("raisecheck")->record->init, nullptr);
    EXPECT_EQ(find_module("raisecheck")->record->exit, nullptr);
    // This list, taken from ".modinfo", is what makes the unload_kunit call below fail.
    EXPECT_EQ(find_module("raisecheck")->depends, std::vector<std::string>{"kunit"});
    EXPECT_EQ(unload_kunit(), -16) << "kunit is in use by raisecheck";
}

TEST_F(refusals, every_listed_export_is_provided_by_the_stand_in) {
    ASSERT_EQ(load_kunit(), 0);
    // Kunit has to be loaded for this walk, because the list includes its exports as well.
    for (const kexports::export_decl &e : kexports::all()) {
        uint64_t address = 0;
        // The loader compares this checksum without looking up an address, so a lookup has to
        // fail.
        if (std::string(e.name) == "module_layout") {
            EXPECT_FALSE(find_export(e.name, address)) << "a record only, never linked";
            continue;
        }
        EXPECT_TRUE(find_export(e.name, address)) << e.name;
        // Modules are mapped below 2 GiB and call exports through signed 32-bit displacements; an
        // export beyond that limit could overflow the relocation.
        EXPECT_LT(address, 1ull << 31) << e.name << " must be reachable from module code";
    }
    // Succeeds because this test loads no module that depends on kunit.
    ASSERT_EQ(unload_kunit(), 0);
    uint64_t address = 0;
    EXPECT_FALSE(find_export("kunit_binary_assert_format", address)) << "only while kunit is loaded";
}

}  // namespace
}  // namespace modhost::test
