// The stub's paging-level preparation and switch against the fake firmware
// (both calling forms), the fake CPU and the fake trampoline.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arch/paging_switch.h"
#include "efistub/paging_levels.h"
#include "fake_arch.h"
#include "fake_paging_switch.h"
#include "stub_fixture.h"

namespace {

using namespace efi;
using fakefw::service;

// Exercises two steps that must run in order: efi_setup_5level_paging obtains a two-page block and
// leaves its address in paging_trampoline_page, then switch_paging_levels uses that block to
// change between 4-level and 5-level tables. The first page receives the trampoline copy and the
// second has room for a new top table. The fixture resets the fake CPU and trampoline around each
// test, and the tests read the results back from those fakes. Expectations split on native(): with
// 32-bit firmware nothing is allocated and no switch happens.
constexpr uint64_t LA57 = 1ull << 12;
constexpr uint64_t PAE = 1ull << 5;

class paging_levels : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        fake::reset_arch();
        fake::reset_paging_switch();
        fake::set_trampoline_memory(fake::host_memory_view());
        // Bits 8, 10 and 11 are LME, LMA and NXE, so the fake CPU starts in long mode with
        // no-execute enabled.
        fake::set_msr(x86::MSR_EFER, 0xd00);
    }
    void TearDown() override {
        fake::reset_paging_switch();
        fake::reset_arch();
        stub_test::TearDown();
    }
    // LA57 is bit 16 of ECX in CPUID leaf 7, which counts only if leaf 0 reports a largest leaf of
    // at least 7. The two are set independently, so a test can offer the bit on a CPU whose leaf 7
    // is out of range.
    static void cpu(bool la57, uint32_t max_leaf = 7) {
        fake::set_cpuid_leaf(0, {max_leaf, 0, 0, 0});
        fake::set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
    }
    efi_status prepare() {
        // Starts as an error, so a run that never reaches the lambda cannot pass for EFI_SUCCESS.
        efi_status status = EFI_ABORTED;
        run([&] { status = efi_setup_5level_paging(); });
        return status;
    }
    // A page of firmware memory, page aligned.
    uint64_t page() {
        // Two pages are requested because rounding up may skip up to 0xfff bytes: 0x12345010
        // becomes 0x12346000, and the full page after it still lies inside the allocation.
        const uint64_t a = reinterpret_cast<uintptr_t>(fw->alloc_data(0x2000));
        return (a + 0xfff) & ~0xfffull;
    }
};
STUB_FORMS(paging_levels);

TEST_P(paging_levels, preparation_on_an_la57_cpu) {
    cpu(true);
    memory_attribute_protocol = fw->memory_attributes().add_protocol();
    ASSERT_EQ(prepare(), EFI_SUCCESS);
    if (!native()) {
        // Nothing is prepared for 32-bit firmware: no firmware call at all.
        EXPECT_EQ(paging_trampoline_page, 0u);
        EXPECT_EQ(fw->calls(service::AllocatePages), 0u);
        return;
    }
    ASSERT_EQ(fw->page_requests().size(), 1u);
    const auto& request = fw->page_requests()[0];
    EXPECT_EQ(request.type, AllocateMaxAddress);
    EXPECT_EQ(request.memory_type, EfiLoaderData);
    EXPECT_EQ(request.pages, 2u);
    EXPECT_EQ(request.max_address, 0xffffffffu);
    ASSERT_NE(paging_trampoline_page, 0u);
    EXPECT_LT(paging_trampoline_page + 0x2000, 0x100000000ull);
    EXPECT_EQ(paging_trampoline_page % 0x1000, 0u);

    const auto* copy = reinterpret_cast<const uint8_t*>(paging_trampoline_page);
    std::vector<uint8_t> want(paging_trampoline_template, paging_trampoline_template + 0x66);
    // The far jump's 32-bit operand at 0x60 holds the return point's offset 0x1d in the template
    // and its absolute address in the copy: a page at 0x7f000000 gives 0x7f00001d. This is the
    // only difference expected within the 0x66 bytes.
    const uint32_t target = 0x1d + static_cast<uint32_t>(paging_trampoline_page);
    std::memcpy(want.data() + 0x60, &target, 4);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + 0x66), want);
    for (unsigned i = 0x66; i < 0x1000; ++i)
        if (copy[i] != 0x90) {
            ADD_FAILURE() << "byte " << i << " of the trampoline page is not a NOP";
            break;
        }
    EXPECT_THAT(fw->page_blocks(), ::testing::SizeIs(1)) << "the pages are never freed";
    // Executable: the copy's page only, not the table's.
    ASSERT_EQ(fw->memory_attributes().state.attribute_calls.size(), 2u);
    // The second page stays out of both calls because the switch may still have to write a table
    // there.
    for (const auto& call : fw->memory_attributes().state.attribute_calls) {
        EXPECT_EQ(call.base, paging_trampoline_page);
        EXPECT_EQ(call.length, 0x1000u);
    }
}

TEST_P(paging_levels, preparation_does_nothing_without_la57) {
    for (uint32_t max_leaf : {6u, 7u}) {
        SCOPED_TRACE(max_leaf == 6 ? "LA57 bit beyond the largest leaf" : "no LA57");
        // Each pass has one reason to refuse: with largest leaf 6 the LA57 bit is set but must be
        // ignored, with 7 the leaf is valid but the bit is clear.
        cpu(max_leaf == 6, max_leaf);
        ASSERT_EQ(prepare(), EFI_SUCCESS);
        EXPECT_EQ(paging_trampoline_page, 0u);
        EXPECT_EQ(fw->calls(service::AllocatePages), 0u);
    }
}

TEST_P(paging_levels, preparation_failures) {
    struct row {
        const char* what;
        service s;
        efi_status injected;
        efi_status result;
        const char* printed;
    };
    const row rows[] = {
        {"allocation", service::AllocatePages, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, ""},
        {"allocation, not found", service::AllocatePages, EFI_NOT_FOUND, EFI_NOT_FOUND, ""},
        // Not executable: warned about, the switch is still possible.
        {"memory attributes", service::SetMemoryAttributes, EFI_UNSUPPORTED, EFI_SUCCESS,
         "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\n"},
    };
    cpu(true);
    memory_attribute_protocol = fw->memory_attributes().add_protocol();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Cleared for each row, so a nonzero address afterwards can only come from this row's
        // preparation.
        paging_trampoline_page = 0;
        fw->clear_console();
        fw->fail(r.s, 1, r.injected);
        const efi_status status = prepare();
        if (!native()) {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(paging_trampoline_page, 0u);
            continue;
        }
        EXPECT_EQ(status, r.result);
        EXPECT_EQ(paging_trampoline_page != 0, r.result == EFI_SUCCESS);
        EXPECT_EQ(console_output(), r.printed);
    }
}

struct switch_row {
    // A switch is expected exactly when in_five_level equals no5lvl, and then only in the native
    // form.
    const char* what;
    bool in_five_level;
    bool no5lvl;
    bool first_table_high;  // 5-level: the first 4-level table above 4 GiB
    bool switches;
};

TEST_P(paging_levels, switch_table) {
    const switch_row rows[] = {
        {"4-level, wanted 5", false, false, false, true},
        {"4-level, no5lvl", false, true, false, false},
        {"5-level, no5lvl, first table below 4 GiB", true, true, false, true},
        {"5-level, no5lvl, first table above 4 GiB", true, true, true, true},
        {"5-level, wanted 5", true, false, false, false},
    };
    cpu(true);
    ASSERT_EQ(prepare(), EFI_SUCCESS);
    const uint64_t prepared = paging_trampoline_page;
    // The firmware's tables: a top table, a first 4-level table below 4 GiB
    // and one far above.
    const uint64_t top = page();
    const uint64_t low_first = page();
    void* high = std::aligned_alloc(0x1000, 0x1000);
    const uint64_t high_first = reinterpret_cast<uintptr_t>(high);
    ASSERT_GT(high_first, 0xffffffffu) << "the host gave no memory above 4 GiB";
    std::vector<uint64_t> high_entries(512);
    // Every entry differs (entry 2 is 0x20000e3), so a short or shifted copy of the table shows up
    // in the comparison.
    for (unsigned i = 0; i < 512; ++i) high_entries[i] = 0x1000000ull * i + 0xe3;
    std::memcpy(high, high_entries.data(), 0x1000);

    for (const switch_row& r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset_paging_switch();
        fake::set_trampoline_memory(fake::host_memory_view());
        paging_trampoline_page = prepared;
        stub_opt_no5lvl = r.no5lvl ? 1 : 0;
        // Filled with junk so that the switch has to write all 512 entries itself; a leftover 0xcc
        // would break the expected zeros.
        if (prepared != 0) std::memset(reinterpret_cast<void*>(prepared + 0x1000), 0xcc, 0x1000);
        const uint64_t first = r.first_table_high ? high_first : low_first;
        *reinterpret_cast<uint64_t*>(top) = first | 0x8000000000000063ull;  // NX set
        // The 4-level value carries a low flag bit, 0x8, to show what becomes of CR3's low bits in
        // the new top entry.
        const uint64_t cr3 = r.in_five_level ? top : 0x7654000 | 0x8;
        fake::set_cr(3, cr3);
        fake::set_cr(4, PAE | (r.in_five_level ? LA57 : 0));
        fake::set_flags(0x202);  // the firmware may leave interrupts on

        run([] { switch_paging_levels(); });

        const bool switched = native() && r.switches;
        ASSERT_EQ(fake::trampoline_calls().size(), switched ? 1u : 0u);
        // LA57 must flip only on a switch: 4-level switched gives true, 5-level switched gives
        // false, and an unswitched row keeps its starting state.
        EXPECT_EQ((fake::cr(4) & LA57) != 0, r.in_five_level != switched);
        if (!switched) {
            EXPECT_EQ(fake::cr(3), cr3);
            continue;
        }
        const fake::trampoline_call& call = fake::trampoline_calls()[0];
        EXPECT_EQ(call.copy, prepared);
        ASSERT_TRUE(call.gdt.has_value());
        // A GDT limit is its size minus one: three 8-byte descriptors make 24 bytes, hence 0x17.
        EXPECT_EQ(call.gdt->size, 0x17);
        EXPECT_EQ(call.gdt->address, reinterpret_cast<uintptr_t>(trampoline_gdt));
        EXPECT_EQ(fake::flags() & x86::FLAGS_IF, 0u);
        std::vector<uint64_t> want(512, 0);
        if (!r.in_five_level) {
            EXPECT_EQ(call.table, prepared + 0x1000);
            // Going up, entry 0 points at the table in force: 0x7654008 | 0x67 is 0x765406f. The
            // other 511 entries must be zero.
            want[0] = cr3 | 0x67;
        } else if (r.first_table_high) {
            // CR3 can only be loaded with 32 bits outside long mode, so a table above 4 GiB has to
            // be copied into the prepared page first.
            EXPECT_EQ(call.table, prepared + 0x1000);
            want = high_entries;
        } else {
            EXPECT_EQ(call.table, low_first) << "a table below 4 GiB is loaded where it is";
            std::memcpy(want.data(), reinterpret_cast<const void*>(low_first), 0x1000);
        }
        EXPECT_EQ(call.table_entries, want);
        EXPECT_EQ(fake::cr(3), call.table);
    }
    std::free(high);
}

}  // namespace
