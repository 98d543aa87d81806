#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "decompressor/guest/sev_operations.h"
#include "decompressor/mm/ident_map.h"
#include "decompressor/mm/paging_mode.h"
#include "fake_arch.h"
#include "fake_boot_image.h"
#include "fake_console.h"
#include "fake_phys.h"

namespace test {

inline constexpr uint64_t MiB = 1 << 20;
inline constexpr uint64_t GiB = uint64_t{1} << 30;
inline constexpr uint64_t FRAME = 0x000ffffffffff000;

// What the tests' SNP page-state operations saw (they replace the weak
// stand-ins).
struct sev_calls {
    std::vector<uint64_t> to_shared, to_private;
    std::vector<uint64_t> pte_at_private;  // the target PTE when to_private ran
    uint64_t watch_pte = 0;                // physical address of the PTE to sample
};
sev_calls& sev();

// The image's table area in fake physical memory, the paging globals and
// the builder's state reset; 4-level paging unless five_level.
struct identmap_fixture : ::testing::Test {
    static constexpr uint64_t TABLES = 0x1f00000;  // the image's 128 KiB area
    uint8_t* tables = nullptr;

    void SetUp() override { reset(false); }
    void TearDown() override {
        fake::reset_phys();
        fake::reset_arch();
        boot::encryption_mask = 0;
        use_paging(false);
    }

    void reset(bool five_level) {
        fake::reset_phys();
        fake::reset_arch();
        fake::reset_boot_image();
        fake::console_reset();
        sev() = {};
        boot::encryption_mask = 0;
        boot::physical_address_mask = (uint64_t{1} << 52) - 1;
        use_paging(five_level);
        fake::boot_image().image = {0x1000000, 0x1f21000, TABLES};
        tables = fake::phys_region(TABLES, boot::BOOT_PAGE_TABLES_SIZE, 0xcc);
    }

    static void use_paging(bool five_level) {
        boot::paging_five_level = five_level;
        boot::paging_top_shift = five_level ? 48 : 39;
        boot::paging_p4d_entries = five_level ? 512 : 1;
    }

    // A pool over the table area from page `first` on, zeroed, with top
    // the page before it (or the first page) as the builder would set up.
    void pool_from(unsigned first) {
        boot::pgt_buffer = {TABLES + first * 0x1000ull, boot::BOOT_PAGE_TABLES_SIZE - first * 0x1000ull, 0};
        std::fill(tables + first * 0x1000, tables + boot::BOOT_PAGE_TABLES_SIZE, 0);
        boot::boot_mapping_info = {};
        boot::boot_mapping_info.alloc_pgt_page = boot::pgt_page_alloc;
        boot::boot_mapping_info.context = &boot::pgt_buffer;
        boot::boot_mapping_info.page_flag = boot::encryption_mask | boot::LEAF_FLAGS;
        boot::boot_mapping_info.kernpg_flag = boot::encryption_mask | boot::TABLE_FLAGS;
    }

    // A fresh top table in the first pool page.
    void fresh_tables() {
        pool_from(0);
        boot::top_table = boot::pgt_page_alloc(&boot::pgt_buffer);
    }

    static uint64_t pages_taken() { return boot::pgt_buffer.used / 0x1000; }

    static uint64_t entry(uint64_t table, uint64_t index) { return fake::phys_load<uint64_t>(table + index * 8); }

    // The walk the processor would do from top: the leaf entry mapping
    // addr and its size, or nothing.
    struct leaf {
        uint64_t entry;
        uint64_t size;
        uint64_t entry_address;
    };
    static std::optional<leaf> lookup(uint64_t top, uint64_t addr) {
        const int levels = boot::paging_five_level ? 5 : 4;
        uint64_t table = top;
        for (int level = levels; level >= 1; --level) {
            const unsigned shift = 12 + 9 * (level - 1);
            const uint64_t at = table + ((addr >> shift) & 511) * 8;
            const uint64_t e = fake::phys_load<uint64_t>(at);
            if (!(e & 1)) return std::nullopt;
            if (level == 1 || (level <= 3 && (e & 0x80))) return leaf{e, uint64_t{1} << shift, at};
            table = e & FRAME & boot::physical_address_mask;
        }
        return std::nullopt;
    }

    // Whether addr is mapped to itself.
    static bool identity(uint64_t top, uint64_t addr) {
        const auto l = lookup(top, addr);
        if (!l) return false;
        const uint64_t frame = l->entry & boot::physical_address_mask & ~(l->size - 1) & FRAME;
        return frame == (addr & ~(l->size - 1));
    }
};

}  // namespace test
