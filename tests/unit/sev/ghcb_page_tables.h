#pragma once
#include <cstdint>

#include "decompressor/guest/sev.h"
#include "decompressor/mm/ident_map.h"
#include "decompressor/mm/paging_mode.h"
#include "fake_phys.h"

namespace test {

inline uint64_t ghcb_page() { return reinterpret_cast<uintptr_t>(&boot::boot_ghcb_page); }

// Four-level identity tables from a pool in fake physical memory that map
// the boot GHCB page (as a 2 MiB page), with encryption_mask in their
// entries and the page itself declared as physical memory: the state the
// GHCB set-up finds after the identity-map set-up.
inline void ghcb_page_tables(uint64_t pool = 0x2000000, uint64_t pool_size = 0x20000) {
    boot::paging_five_level = false;
    boot::paging_top_shift = 39;
    boot::paging_p4d_entries = 1;
    boot::physical_address_mask = ((uint64_t{1} << 52) - 1) & ~boot::encryption_mask;
    fake::phys_region(pool, pool_size);
    boot::pgt_buffer = {pool, pool_size, 0};
    boot::boot_mapping_info = {};
    boot::boot_mapping_info.alloc_pgt_page = boot::pgt_page_alloc;
    boot::boot_mapping_info.context = &boot::pgt_buffer;
    boot::boot_mapping_info.page_flag = boot::encryption_mask | boot::LEAF_FLAGS;
    boot::boot_mapping_info.kernpg_flag = boot::encryption_mask | boot::TABLE_FLAGS;
    boot::top_table = boot::pgt_page_alloc(&boot::pgt_buffer);
    boot::ident_map_add(ghcb_page(), ghcb_page() + 4096);
    fake::phys_region(ghcb_page(), 4096);
}

// The entry that maps the GHCB page: the 4 KiB one after a split, else the
// 2 MiB one (or the first entry found not present).
inline uint64_t ghcb_pte() {
    uint64_t table = boot::top_table;
    for (unsigned shift : {39u, 30u, 21u}) {
        const uint64_t e = fake::phys_load<uint64_t>(table + ((ghcb_page() >> shift) & 511) * 8);
        if (!(e & 1) || (e & 0x80)) return e;
        table = e & 0x000ffffffffff000 & boot::physical_address_mask;
    }
    return fake::phys_load<uint64_t>(table + ((ghcb_page() >> 12) & 511) * 8);
}

}  // namespace test
