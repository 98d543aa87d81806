#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "identmap_fixture.h"

namespace test {

sev_calls& sev() {
    static sev_calls calls;
    return calls;
}

}  // namespace test

// The SEV operations, recording (they replace the weak stand-ins).
namespace boot {
void snp_page_to_shared(uint64_t page) { test::sev().to_shared.push_back(page); }
void snp_page_to_private(uint64_t page) {
    test::sev().to_private.push_back(page);
    if (test::sev().watch_pte) test::sev().pte_at_private.push_back(fake::phys_load<uint64_t>(test::sev().watch_pte));
}
}  // namespace boot

namespace {

using namespace test;
using boot::SZ_2M;

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return text;
}

// --- kernel_ident_mapping_init and ident_map_add --------------------------

struct map_case {
    const char* what;
    bool five_level;
    std::vector<std::pair<uint64_t, uint64_t>> adds;  // ident_map_add(start, end), in order
    std::vector<uint64_t> mapped;                     // addresses that must map to themselves
    std::vector<uint64_t> unmapped;                   // addresses that must stay unmapped
    uint64_t pages;                                   // pool pages taken beyond the top table
};

class map_ranges : public identmap_fixture, public ::testing::WithParamInterface<map_case> {};

TEST_P(map_ranges, maps_exactly_the_rounded_ranges) {
    const map_case& c = GetParam();
    reset(c.five_level);
    fresh_tables();
    for (auto [start, end] : c.adds) boot::ident_map_add(start, end);
    for (uint64_t a : c.mapped) {
        EXPECT_TRUE(identity(boot::top_table, a)) << c.what << ": " << hex(a) << " not identity-mapped";
        const auto l = lookup(boot::top_table, a);
        if (l) {
            EXPECT_EQ(l->size, SZ_2M) << c.what << ": only 2 MiB leaves are made";
            EXPECT_EQ(l->entry & ~(FRAME & ~(SZ_2M - 1)), boot::LEAF_FLAGS) << c.what << ": leaf flags at " << hex(a);
        }
    }
    for (uint64_t a : c.unmapped) EXPECT_FALSE(lookup(boot::top_table, a)) << c.what << ": " << hex(a) << " mapped";
    EXPECT_EQ(pages_taken() - 1, c.pages) << c.what;
}

const map_case map_cases[] = {
    {"one byte maps the 2 MiB page around it",
     false,
     {{0x1234567, 0x1234568}},
     {0x1200000, 0x13fffff},
     {0x11fffff, 0x1400000},
     2},
    {"a range ending on a 2 MiB boundary stops there",
     false,
     {{0x400000, 0x800000}},
     {0x400000, 0x7fffff},
     {0x3fffff, 0x800000},
     2},
    {"an empty range maps nothing", false, {{0x400000, 0x400000}}, {}, {0x400000}, 0},
    {"across 1 GiB: a second page directory",
     false,
     {{GiB - SZ_2M, GiB + SZ_2M}},
     {GiB - SZ_2M, GiB},
     {GiB - 2 * SZ_2M, GiB + SZ_2M},
     3},
    {"the same range twice takes no more pages",
     false,
     {{0x1000000, 0x1600000}, {0x1000000, 0x1600000}},
     {0x1000000, 0x15fffff},
     {0x1600000},
     2},
    {"above 4 GiB and far above",
     false,
     {{0x180000000, 0x180000001}, {uint64_t{3} << 39, (uint64_t{3} << 39) + 1}},
     {0x180000000, uint64_t{3} << 39},
     {0x180200000},
     4},
    {"beyond the lower half: nothing (no aliased lower address)",
     false,
     {{0xa5a5a5a500021000, 0xa5a5a5a500021800}},
     {},
     {0xa5a5a5a500021000, 0x0000a5a500021000},
     0},
    {"across the end of the lower half: only what lies below",
     false,
     {{(uint64_t{1} << 47) - SZ_2M, (uint64_t{1} << 47) + SZ_2M}},
     {(uint64_t{1} << 47) - 1},
     {},
     2},
    {"5-level: a P4D table as well", true, {{0x1234567, 0x1234568}}, {0x1200000}, {0x1400000}, 3},
    {"5-level: far apart top-level entries",
     true,
     {{0, 1}, {uint64_t{1} << 48, (uint64_t{1} << 48) + 1}},
     {0, uint64_t{1} << 48},
     {SZ_2M},
     6},
};
INSTANTIATE_TEST_SUITE_P(identmap, map_ranges, ::testing::ValuesIn(map_cases));

// A range over an existing 2 MiB or 1 GiB leaf leaves it alone and takes no page.
TEST_F(identmap_fixture, existing_leaves_are_kept) {
    fresh_tables();
    boot::ident_map_add(0, 1);  // PDPT and PD for the first GiB
    const uint64_t pdpt = entry(boot::top_table, 0) & FRAME;
    const uint64_t pd = entry(pdpt, 0) & FRAME;
    const uint64_t odd_leaf = 0x600000 | 0x83;  // another frame, other flags
    fake::phys_store<uint64_t>(pd + 8 * 3, odd_leaf);
    const uint64_t giant = 0x40000000 | 0x83;  // a 1 GiB leaf for [1 GiB, 2 GiB)
    fake::phys_store<uint64_t>(pdpt + 8, giant);
    const uint64_t before = pages_taken();
    boot::ident_map_add(0, 2 * GiB);
    EXPECT_EQ(pages_taken(), before);
    EXPECT_EQ(entry(pd, 3), odd_leaf);
    EXPECT_EQ(entry(pdpt, 1), giant);
    EXPECT_TRUE(identity(boot::top_table, 0x1fffffff));
}

// The builder's mark (bit 58) on every new top-level and P4D entry, never
// on the PUD entries.
TEST_F(identmap_fixture, new_upper_entries_carry_the_builder_mark) {
    for (const bool five : {false, true}) {
        reset(five);
        fresh_tables();
        boot::ident_map_add(0x40000000, 0x40000001);
        const uint64_t top = entry(boot::top_table, 0);
        EXPECT_TRUE(top & boot::PTE_BUILDER_MARK) << (five ? "5" : "4") << "-level top";
        uint64_t pud_table = top & FRAME;
        if (five) {
            const uint64_t p4d = entry(pud_table, 0);
            EXPECT_TRUE(p4d & boot::PTE_BUILDER_MARK) << "P4D entry";
            pud_table = p4d & FRAME;
        }
        const uint64_t pud = entry(pud_table, 1);
        EXPECT_EQ(pud & ~FRAME, boot::TABLE_FLAGS) << (five ? "5" : "4") << "-level PUD entry";
    }
}

TEST_F(identmap_fixture, running_out_of_pages) {
    fresh_tables();
    boot::pgt_buffer.size = 3 * 0x1000;  // top, PDPT, one PD
    // The second GiB needs one more page directory: -12, the first GiB stays.
    EXPECT_EQ(boot::kernel_ident_mapping_init(&boot::boot_mapping_info, boot::top_table, 0, GiB + SZ_2M), -12);
    EXPECT_TRUE(identity(boot::top_table, GiB - 1));
    EXPECT_FALSE(lookup(boot::top_table, GiB));
    EXPECT_THROW(boot::ident_map_add(GiB, GiB + 1), fake::halted);
    EXPECT_EQ(fake::console_text(), "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
}

// --- ident_maps_setup -------------------------------------------------------

struct setup_fixture : identmap_fixture {
    static constexpr uint64_t BP = 0x7ff000;
    static constexpr uint64_t CMDLINE = 0x9ffc00;  // 2 KiB across a 2 MiB boundary
    static constexpr uint64_t NODE1 = 0x3ffffff8;  // header across 1 GiB
    static constexpr uint64_t NODE2 = 0x140000000;
    boot::boot_params* bp = nullptr;

    void place_block() {
        bp = reinterpret_cast<boot::boot_params*>(fake::phys_region(BP, 0x1000));
        bp->hdr.cmd_line_ptr = static_cast<uint32_t>(CMDLINE);
        bp->hdr.setup_data = NODE1;
        fake::phys_region(NODE1, 0x10);
        fake::phys_store(NODE1, boot::setup_data{NODE2, 1, 0x8});
        fake::phys_region(NODE2, 0x10);
        fake::phys_store(NODE2, boot::setup_data{0, 1, 0x300000});  // data over two more 2 MiB pages
    }

    // Everything the decompressor needs before its first page fault.
    void expect_boot_ranges_mapped(uint64_t top) {
        const auto& img = fake::boot_image().image;
        for (uint64_t a = img.start; a < img.end; a += SZ_2M) EXPECT_TRUE(identity(top, a)) << "image " << hex(a);
        EXPECT_TRUE(identity(top, img.end - 1));
        const uint64_t bp_addr = reinterpret_cast<uint64_t>(bp);
        EXPECT_TRUE(identity(top, bp_addr) && identity(top, bp_addr + 0xfff)) << "boot_params";
        EXPECT_TRUE(identity(top, CMDLINE) && identity(top, CMDLINE + 2047)) << "command line";
        EXPECT_TRUE(identity(top, NODE1) && identity(top, NODE1 + 15)) << "setup_data node 1";
        EXPECT_TRUE(identity(top, NODE2) && identity(top, NODE2 + 16 + 0x300000 - 1)) << "setup_data node 2";
        EXPECT_FALSE(lookup(top, NODE2 + 0x400000)) << "past the last node";
        EXPECT_EQ(boot::boot_params_ptr, bp_addr);
        EXPECT_EQ(fake::cr(3), top) << "the new tables loaded";
    }
};

// On a loader's tables (the 64-bit entry): a fresh tree in the image's own
// area, the loader's tables never read or used again.
TEST_F(setup_fixture, a_loaders_tables_are_replaced) {
    for (const bool five : {false, true}) {
        reset(five);
        place_block();
        uint8_t* loader = fake::phys_region(0x8000000, 0x1000, 0x5a);  // where a kernel may go
        fake::set_cr(3, 0x8000000);
        if (five) fake::phys_store<uint64_t>(0x8000000, 0x9000000 | 0x63);  // entry 0 of the loader's top
        const std::vector<uint8_t> loader_before(loader, loader + 0x1000);
        boot::ident_maps_setup(bp);
        EXPECT_EQ(boot::top_table, TABLES) << "top table: the first page of the area";
        EXPECT_EQ(boot::pgt_buffer.buf, TABLES);
        EXPECT_EQ(boot::pgt_buffer.size, boot::BOOT_PAGE_TABLES_SIZE);
        expect_boot_ranges_mapped(TABLES);
        EXPECT_EQ(std::vector<uint8_t>(loader, loader + 0x1000), loader_before);
        // Pages not handed out are zero, whatever the area held.
        for (uint64_t i = boot::pgt_buffer.used; i < boot::BOOT_PAGE_TABLES_SIZE; ++i)
            ASSERT_EQ(tables[i], 0) << "pool byte " << hex(i);
    }
}

// On the 32-bit head's 4 GiB map: kept, extended from page 7 on.
TEST_F(setup_fixture, the_heads_tables_are_kept) {
    place_block();
    // The head's layout: top, one PDPT with four entries, four directories of 2 MiB pages.
    std::memset(tables, 0, 6 * 0x1000);
    fake::phys_store<uint64_t>(TABLES, (TABLES + 0x1000) | 7);
    for (uint64_t i = 0; i < 4; ++i)
        fake::phys_store<uint64_t>(TABLES + 0x1000 + i * 8, (TABLES + 0x2000 + i * 0x1000) | 7);
    for (uint64_t i = 0; i < 2048; ++i) fake::phys_store<uint64_t>(TABLES + 0x2000 + i * 8, (i << 21) | 0x183);
    const std::vector<uint8_t> head(tables, tables + 6 * 0x1000);
    fake::set_cr(3, TABLES | 0x18);  // flag bits in CR3 are not part of the address
    boot::ident_maps_setup(bp);
    EXPECT_EQ(boot::top_table, TABLES);
    EXPECT_EQ(boot::pgt_buffer.buf, TABLES + 6 * 0x1000);
    expect_boot_ranges_mapped(TABLES);
    // The node above 4 GiB got a page directory from the pool.
    const uint64_t pd = entry(TABLES + 0x1000, 5) & FRAME;
    EXPECT_TRUE(pd >= TABLES + 6 * 0x1000 && pd < TABLES + boot::BOOT_PAGE_TABLES_SIZE) << hex(pd);
    // The head's map below 4 GiB is unchanged: its top-level entry 0, the
    // four PDPT entries and the four directories of 2 MiB pages.
    EXPECT_EQ(std::memcmp(tables, head.data(), 8), 0);
    EXPECT_EQ(std::memcmp(tables + 0x1000, head.data() + 0x1000, 4 * 8), 0);
    EXPECT_EQ(std::memcmp(tables + 0x2000, head.data() + 0x2000, 4 * 0x1000), 0);
}

// --- page_flags_change ------------------------------------------------------

struct flags_fixture : identmap_fixture {
    static constexpr uint64_t LEAF = 0x40000000;  // a 2 MiB leaf
    static constexpr uint64_t TARGET = LEAF + 0x5000;
    static constexpr uint64_t C_BIT = uint64_t{1} << 47;

    void map_leaf(uint64_t mask) {
        reset(false);
        boot::encryption_mask = mask;
        boot::physical_address_mask = ((uint64_t{1} << 52) - 1) & ~mask;
        fresh_tables();
        boot::ident_map_add(LEAF, LEAF + 1);
        fake::phys_region(TARGET, 0x1000);  // page_flags_change reads a word of it first
        fake::reset_boot_image();
        fake::boot_image().image = {0x1000000, 0x1f21000, TABLES};
    }
};

TEST_F(flags_fixture, decrypting_one_page_splits_its_leaf) {
    map_leaf(C_BIT);
    const uint64_t before = pages_taken();
    ASSERT_EQ(boot::page_mark_decrypted(TARGET), 0);
    EXPECT_EQ(pages_taken(), before + 1) << "one page for the split";
    for (uint64_t i = 0; i < 512; ++i) {
        const uint64_t a = LEAF + i * 0x1000;
        const auto l = lookup(boot::top_table, a);
        ASSERT_TRUE(l && l->size == 0x1000) << hex(a);
        const uint64_t want = a | ((C_BIT | boot::LEAF_FLAGS) & ~x86::PTE_LARGE);
        EXPECT_EQ(l->entry, a == TARGET ? want & ~C_BIT : want) << hex(a);
    }
    EXPECT_EQ(fake::boot_image().mfences, 1u);
    ASSERT_EQ(fake::boot_image().flushed_lines.size(), 64u);
    for (uint64_t i = 0; i < 64; ++i) EXPECT_EQ(fake::boot_image().flushed_lines[i], TARGET + i * 64);
    EXPECT_EQ(sev().to_shared, std::vector<uint64_t>{TARGET});
    EXPECT_TRUE(sev().to_private.empty());

    // Encrypting it back: no second split, the page made private after its PTE.
    sev().watch_pte = lookup(boot::top_table, TARGET)->entry_address;
    ASSERT_EQ(boot::page_mark_encrypted(TARGET + 0x123), 0);
    EXPECT_EQ(pages_taken(), before + 1);
    EXPECT_EQ(sev().to_private, std::vector<uint64_t>{TARGET});
    EXPECT_EQ(sev().pte_at_private, std::vector<uint64_t>{TARGET | C_BIT | 0x163});
}

// Under 5-level paging the walk takes the P4D level: a page above 256 TiB
// is changed, and its twin at the same offset below 256 TiB (same P4D,
// PUD and PMD indices, another top entry) is not.
TEST_F(flags_fixture, five_level_walk_changes_the_page_it_names) {
    reset(true);
    boot::encryption_mask = C_BIT;
    boot::physical_address_mask = ((uint64_t{1} << 52) - 1) & ~C_BIT;
    fresh_tables();
    const uint64_t high = (uint64_t{1} << 48) + (uint64_t{3} << 39) + LEAF, target = high + 0x5000;
    const uint64_t twin = (uint64_t{3} << 39) + LEAF;
    boot::ident_map_add(high, high + 1);
    boot::ident_map_add(twin, twin + 1);
    fake::phys_region(target, 0x1000);
    ASSERT_EQ(boot::page_mark_decrypted(target), 0);
    const auto changed = lookup(boot::top_table, target);
    ASSERT_TRUE(changed && changed->size == 0x1000);
    EXPECT_EQ(changed->entry, target | ((boot::LEAF_FLAGS) & ~x86::PTE_LARGE));
    const auto neighbour = lookup(boot::top_table, target + 0x1000);
    ASSERT_TRUE(neighbour && neighbour->size == 0x1000);
    EXPECT_EQ(neighbour->entry, (target + 0x1000) | ((C_BIT | boot::LEAF_FLAGS) & ~x86::PTE_LARGE));
    const auto other = lookup(boot::top_table, twin + 0x5000);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->size, SZ_2M) << "the twin below 256 TiB was split";
    EXPECT_EQ(other->entry, twin | C_BIT | boot::LEAF_FLAGS);
    EXPECT_EQ(sev().to_shared, std::vector<uint64_t>{target});
}

TEST_F(flags_fixture, without_an_encryption_bit_nothing_is_flushed) {
    map_leaf(0);
    ASSERT_EQ(boot::page_mark_decrypted(TARGET), 0);
    ASSERT_EQ(boot::page_mark_encrypted(TARGET), 0);
    EXPECT_EQ(fake::boot_image().mfences, 0u);
    EXPECT_TRUE(fake::boot_image().flushed_lines.empty());
    EXPECT_TRUE(sev().to_shared.empty() && sev().to_private.empty());
    ASSERT_EQ(boot::page_mark_not_present(TARGET), 0);
    EXPECT_FALSE(lookup(boot::top_table, TARGET));
    EXPECT_TRUE(identity(boot::top_table, TARGET + 0x1000));
}

TEST_F(flags_fixture, a_split_without_a_page_fails) {
    map_leaf(C_BIT);
    boot::pgt_buffer.size = boot::pgt_buffer.used;
    EXPECT_EQ(boot::page_mark_decrypted(TARGET), -12);
    EXPECT_EQ(lookup(boot::top_table, TARGET)->size, SZ_2M) << "the leaf stays";
    EXPECT_TRUE(sev().to_shared.empty());
}

}  // namespace
