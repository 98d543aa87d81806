// The boot-protocol road's paging-mode switch against the fake CPU, the fake
// physical memory and the fake trampoline.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arch/paging_switch.h"
#include "boot/boot_params.h"
#include "decompressor/mm/paging_mode.h"
#include "fake_arch.h"
#include "fake_paging_switch.h"
#include "fake_phys.h"

namespace {

constexpr uint64_t LA57 = 1ull << 12;
constexpr uint64_t PAE = 1ull << 5;
constexpr uint64_t AREA_FILL = 0x5a;
constexpr uint64_t LOW_START = 0x80000, LOW_END = 0xa0000;
constexpr uint64_t DESTINATION = 0x400000;
constexpr uint64_t TOP4 = 0x200000;    // a 4-level top table in force
constexpr uint64_t TOP5 = 0x300000;    // a 5-level top table in force
constexpr uint64_t FIRST4 = 0x301000;  // what its entry 0 points at

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

class paging_mode : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset_arch();
        fake::reset_phys();
        fake::reset_paging_switch();
        boot::paging_five_level = 0;
        boot::paging_top_shift = 39;
        boot::paging_p4d_entries = 1;
        boot::paging_trampoline_area = 0;
        boot::boot_params_ptr = 0;
        bp = std::make_unique<boot::boot_params>();
        fake::set_msr(x86::MSR_EFER, 0x500);  // LME and LMA, as in long mode
    }
    void TearDown() override {
        fake::reset_phys();
        fake::reset_paging_switch();
        boot::boot_params_ptr = 0;
    }

    void cpu(bool la57, uint32_t max_leaf = 7) {
        fake::set_cpuid_leaf(0, {max_leaf, 0, 0, 0});
        fake::set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
    }
    void command_line(const char* text) {
        line = text;
        const uint64_t a = reinterpret_cast<uintptr_t>(line.c_str());
        bp->hdr.cmd_line_ptr = static_cast<uint32_t>(a);
        bp->ext_cmd_line_ptr = static_cast<uint32_t>(a >> 32);
    }
    void e820(std::vector<boot::boot_e820_entry> entries) {
        for (size_t i = 0; i < entries.size(); ++i) bp->e820_table[i] = entries[i];
        bp->e820_entries = static_cast<uint8_t>(entries.size());
    }
    // A SeaBIOS-like low memory: 639 KiB, extended BIOS data area at 0x9fc00.
    void bios_low_memory(uint16_t kb = 639, uint16_t ebda_segment = 0x9fc0) {
        uint8_t* bda = fake::phys_region(0x400, 0x100);
        std::memcpy(bda + 0x13, &kb, 2);
        std::memcpy(bda + 0x0e, &ebda_segment, 2);
    }

    std::unique_ptr<boot::boot_params> bp;
    std::string line;
};

// --- the decision ---------------------------------------------------------

struct decision {
    const char* what;
    bool la57;
    uint32_t max_leaf;
    const char* cmdline;  // nullptr: no command line
    bool in_five_level;
    bool want_five_level;
};

TEST_F(paging_mode, decision_table) {
    const decision rows[] = {
        {"LA57, no command line, 4-level", true, 7, nullptr, false, true},
        {"LA57, other words, 4-level", true, 0x1f, "quiet nokaslr", false, true},
        {"LA57, a longer word is not no5lvl", true, 7, "no5lvlx xno5lvl", false, true},
        {"LA57, no5lvl, 4-level", true, 7, "quiet no5lvl", false, false},
        {"LA57, no5lvl, 5-level", true, 7, "no5lvl", true, false},
        {"LA57, 5-level already", true, 7, "quiet", true, true},
        {"no LA57, 4-level", false, 7, nullptr, false, false},
        {"LA57 bit but leaf 7 beyond the largest leaf", true, 6, nullptr, false, false},
    };
    for (const decision& d : rows) {
        SCOPED_TRACE(d.what);
        SetUp();
        cpu(d.la57, d.max_leaf);
        if (d.cmdline) command_line(d.cmdline);
        fake::set_cr(4, PAE | (d.in_five_level ? LA57 : 0));
        const bool switching = d.in_five_level != d.want_five_level;
        if (switching) {
            bios_low_memory();
            fake::phys_region(LOW_START, LOW_END - LOW_START, AREA_FILL);
            fake::phys_region(DESTINATION, 0x1000);
            fake::phys_region(TOP5, 0x2000);
            fake::phys_store<uint64_t>(TOP5, FIRST4 | 0x67);
            fake::set_cr(3, d.in_five_level ? TOP5 : TOP4);
        }
        // Without a switch nothing outside the block may be touched: no
        // fake memory is declared for it.
        boot::switch_paging_mode(bp.get(), DESTINATION);

        EXPECT_EQ(boot::boot_params_ptr, reinterpret_cast<uintptr_t>(bp.get()));
        EXPECT_EQ(boot::five_level_paging_wanted(*bp), d.want_five_level);
        EXPECT_EQ(boot::paging_five_level, d.want_five_level ? 1u : 0u);
        EXPECT_EQ(boot::paging_top_shift, d.want_five_level ? 48u : 39u);
        EXPECT_EQ(boot::paging_p4d_entries, d.want_five_level ? 512u : 1u);
        EXPECT_EQ(fake::trampoline_calls().size(), switching ? 1u : 0u);
        EXPECT_EQ((fake::cr(4) & LA57) != 0, d.want_five_level);
        EXPECT_EQ(fake::cr(3), switching ? DESTINATION : 0u);
    }
}

// An uncleared block runs the switch before its rebuild: the garbage in
// ext_cmd_line_ptr is not followed, the low half names the line.
TEST_F(paging_mode, uncleared_block_reads_the_command_line_below_4g) {
    static char line_below_4g[] = "quiet no5lvl";
    cpu(true);
    fake::set_cr(4, PAE);
    bp->sentinel = 0xff;
    bp->ext_cmd_line_ptr = 0xa5a5a5a5;
    bp->hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line_below_4g));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(line_below_4g) >> 32, 0u) << "test binary not below 4 GiB";
    boot::switch_paging_mode(bp.get(), DESTINATION);
    EXPECT_EQ(boot::paging_five_level, 0u) << "no5lvl not seen";
    EXPECT_TRUE(fake::trampoline_calls().empty());
}

// --- the switch itself ----------------------------------------------------

// Up to 5 levels: one top entry pointing at the table in force; down to 4:
// the table behind the first top entry (an entry with NX set still points
// at it). Either way the destination ends up in CR3, the area is put back
// and the trampoline ran from page 1 with the table in page 0.
TEST_F(paging_mode, switch_builds_the_table_runs_the_copy_and_restores_low_memory) {
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "4 -> 5 levels" : "5 -> 4 levels");
        SetUp();
        cpu(true);
        if (!up) command_line("no5lvl");
        bios_low_memory();
        e820({{0, 0x9fc00, boot::E820_TYPE_RAM},
              {0x9fc00, 0x400, boot::E820_TYPE_RESERVED},
              {0x100000, 0x1ff00000, boot::E820_TYPE_RAM}});
        uint8_t* low = fake::phys_region(LOW_START, LOW_END - LOW_START, AREA_FILL);
        uint8_t* dest = fake::phys_region(DESTINATION, 0x1000, 0xee);
        fake::phys_region(TOP5, 0x2000);
        fake::phys_store<uint64_t>(TOP5, FIRST4 | 0x8000000000000067ull);
        std::vector<uint64_t> first4(512);
        for (unsigned i = 0; i < 512; ++i) first4[i] = i < 4 ? 0x500000 + i * 0x1000 + 0x63 : 0;
        fake::phys_write(FIRST4, first4.data(), 0x1000);
        // Low CR3 bits (a PCID of 0x9d: bits that mean PS, PWT and PCD in an
        // entry) never reach the new top entry.
        fake::set_cr(3, up ? TOP4 | 0x9d : TOP5 | 0x9d);
        fake::set_cr(4, PAE | (up ? 0 : LA57));

        boot::switch_paging_mode(bp.get(), DESTINATION);

        EXPECT_EQ(boot::paging_trampoline_area, 0x9d000u);
        ASSERT_EQ(fake::trampoline_calls().size(), 1u);
        const fake::trampoline_call& call = fake::trampoline_calls()[0];
        EXPECT_EQ(call.copy, 0x9e000u);
        EXPECT_EQ(call.table, 0x9d000u);
        std::vector<uint64_t> want(512, 0);
        if (up)
            want[0] = TOP4 | 0x67;
        else
            want = first4;
        EXPECT_EQ(call.table_entries, want);
        std::vector<uint64_t> in_destination(512);
        std::memcpy(in_destination.data(), dest, 0x1000);
        EXPECT_EQ(in_destination, want);
        EXPECT_EQ(fake::cr(3), DESTINATION);
        EXPECT_EQ((fake::cr(4) & LA57) != 0, up);
        EXPECT_EQ(fake::msr(x86::MSR_EFER) & x86::EFER_LME, x86::EFER_LME);
        for (uint64_t a = LOW_START; a < LOW_END; ++a)
            if (low[a - LOW_START] != AREA_FILL) {
                ADD_FAILURE() << "low memory not restored at " << hex(a);
                break;
            }
    }
}

// --- where the area goes ----------------------------------------------------

struct limit_case {
    const char* what;
    uint32_t signature;
    bool bda;  // false: the BIOS data area is not there to be read
    uint16_t kb;
    uint16_t ebda_segment;
    uint64_t limit;
};

TEST_F(paging_mode, area_limit) {
    const limit_case rows[] = {
        {"UEFI, 64-bit", boot::EFI64_LOADER_SIGNATURE, false, 0, 0, 0x9f000},
        {"UEFI, 32-bit", boot::EFI32_LOADER_SIGNATURE, false, 0, 0, 0x9f000},
        {"639 KiB, EBDA at 0x9fc00", 0, true, 639, 0x9fc0, 0x9f000},
        {"512 KiB, EBDA at 0x80000 (not below)", 0, true, 512, 0x8000, 0x80000},
        {"640 KiB clipped, EBDA at 0x90000", 0, true, 640, 0x9000, 0x90000},
        {"below 128 KiB is not believed", 0, true, 64, 0, 0x9f000},
        {"EBDA below 128 KiB is ignored", 0, true, 600, 0x1000, 0x96000},
        {"rounded down to a page", 0, true, 601, 0x8fc8, 0x8f000},
        {"an unknown signature reads the BIOS data area", 0x34364c46, true, 512, 0, 0x80000},
    };
    for (const limit_case& c : rows) {
        SCOPED_TRACE(c.what);
        SetUp();
        bp->efi_info.efi_loader_signature = c.signature;
        if (c.bda) bios_low_memory(c.kb, c.ebda_segment);
        EXPECT_EQ(hex(boot::paging_area_limit(*bp)), hex(c.limit));
    }
}

struct place_case {
    const char* what;
    std::vector<boot::boot_e820_entry> e820;
    unsigned count;  // e820_entries as the block says; 0: the table's size
    uint64_t limit;
    uint64_t area;
};

TEST_F(paging_mode, area_placement) {
    using boot::E820_TYPE_RAM, boot::E820_TYPE_RESERVED;
    const place_case rows[] = {
        {"top of conventional memory", {{0, 0x9fc00, E820_TYPE_RAM}}, 0, 0x9f000, 0x9d000},
        {"no map", {}, 0, 0x9f000, 0x9d000},
        {"entries from the limit up are skipped",
         {{0, 0x9fc00, E820_TYPE_RAM}, {0x100000, 0x1000000, E820_TYPE_RAM}},
         0,
         0x9f000,
         0x9d000},
        {"only RAM counts", {{0, 0x80000, E820_TYPE_RAM}, {0x80000, 0x1f000, E820_TYPE_RESERVED}}, 0, 0x9f000, 0x7e000},
        {"a RAM entry too small goes to the next lower one",
         {{0, 0x50000, E820_TYPE_RAM}, {0x90000, 0x1800, E820_TYPE_RAM}},
         0,
         0x9f000,
         0x4e000},
        {"an entry ending below 8 KiB does not wrap round", {{0, 0x1800, E820_TYPE_RAM}}, 0, 0x9f000, 0x9d000},
        {"an entry whose page-rounded end lies below its start", {{0x1800, 0x100, E820_TYPE_RAM}}, 0, 0x9f000, 0x9d000},
        {"a size that overflows the address space", {{0x1000, ~0ull, E820_TYPE_RAM}}, 0, 0x9f000, 0x9d000},
        {"the end is cut at the limit, then rounded", {{0x10000, 0x7ffff, E820_TYPE_RAM}}, 0, 0x80000, 0x7e000},
        {"a count beyond the table reads only the table", {}, 200, 0x9f000, 0x2e000},
    };
    for (const place_case& c : rows) {
        SCOPED_TRACE(c.what);
        SetUp();
        e820(c.e820);
        if (c.count != 0) {
            bp->e820_table[boot::E820_TABLE_CAPACITY - 1] = {0x10000, 0x20000, E820_TYPE_RAM};
            bp->e820_entries = static_cast<uint8_t>(c.count);
        }
        EXPECT_EQ(hex(boot::paging_area_place(*bp, c.limit)), hex(c.area));
    }
}

// The template as the image carries it: the far jump back through 0x10 at
// the jump offset, holding the return point's offset.
TEST(paging_trampoline_template, layout) {
    EXPECT_EQ(paging_trampoline_jump_offset, 0x60);
    const uint8_t* t = paging_trampoline_template;
    EXPECT_EQ(t[0x5f], 0xea);
    uint32_t target;
    std::memcpy(&target, t + 0x60, 4);
    EXPECT_EQ(target, 0x1du);
    uint16_t selector;
    std::memcpy(&selector, t + 0x64, 2);
    EXPECT_EQ(selector, 0x10);
    // The 64-bit part far-returns to 0x08 (push imm8 8) and the return
    // point ends with RET just before the 32-bit part.
    EXPECT_EQ(t[0x11], 0x6a);
    EXPECT_EQ(t[0x12], 0x08);
    EXPECT_EQ(t[0x2e], 0xc3);
    // The jump offset directly follows the 0x66 template bytes.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&paging_trampoline_jump_offset), t + 0x66);
}

}  // namespace
