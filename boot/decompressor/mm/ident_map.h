#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/sizes.h"
#include "x86/page_table.h"

// Identity page tables of the boot-protocol road: built once by
// ident_maps_setup in the image's own page-table area, extended later on
// demand (page faults) and by the encrypted-guest code. 2 MiB leaves only;
// 4 KiB pages only where page_flags_change splits a leaf. Every table is
// reached through arch::phys_ptr, so the builder runs unchanged on the host
// against fake physical memory.

namespace boot {

// Ignored by the processor; set in every top-level and P4D entry made here.
inline constexpr uint64_t PTE_BUILDER_MARK = uint64_t{1} << 58;
inline constexpr uint64_t TABLE_FLAGS = x86::PTE_PRESENT | x86::PTE_WRITABLE | x86::PTE_ACCESSED | x86::PTE_DIRTY;
inline constexpr uint64_t LEAF_FLAGS = TABLE_FLAGS | x86::PTE_LARGE | x86::PTE_GLOBAL;
static_assert(TABLE_FLAGS == 0x63 && LEAF_FLAGS == 0x1e3);

inline constexpr uint64_t BOOT_PAGE_TABLES_SIZE = 0x20000;    // 32 pages
inline constexpr uint64_t HEAD_PAGE_TABLES_SIZE = 6 * SZ_4K;  // the 32-bit head's 4 GiB map
inline constexpr uint64_t CMDLINE_MAP_SIZE = 2048;

// The builder's parameter record.
struct x86_mapping_info {
    uint64_t (*alloc_pgt_page)(void* context);  // a zeroed 4 KiB page, or 0
    void (*free_pgt_page)(uint64_t page, void* context);
    void* context;
    uint64_t page_flag;  // flags of a 2 MiB leaf
    uint64_t offset;     // virtual minus physical address of a leaf
    bool direct_gbpages;
    uint64_t kernpg_flag;  // flags of an entry pointing to a table
};

// The page pool: pages handed out in address order, never freed.
struct pgt_buffer_record {
    uint64_t buf;
    uint64_t size;
    uint64_t used;
};

extern x86_mapping_info boot_mapping_info;
extern pgt_buffer_record pgt_buffer;
extern uint64_t top_table;
extern uint64_t physical_address_mask;

// The running image as the builder needs it: [start, end) is its whole
// memory footprint (start = _head), page_tables its 128 KiB table area.
struct running_image_extent {
    uint64_t start;
    uint64_t end;
    uint64_t page_tables;
};
// Image: the linker's symbols; host: the fakes.
[[nodiscard]] running_image_extent running_image();

// Builds the identity map and loads it into CR3; sets boot_params_ptr.
void ident_maps_setup(boot_params* params);

// Maps [start + offset, end + offset) under top; 0, or -12 when a page
// cannot be had (what was filled so far stays).
[[nodiscard]] int kernel_ident_mapping_init(x86_mapping_info* info, uint64_t top, uint64_t start, uint64_t end);

// Maps [start, end) rounded out to 2 MiB into top_table; fatal on failure.
void ident_map_add(uint64_t start, uint64_t end);

[[nodiscard]] uint64_t pgt_page_alloc(void* context);

// Sets and clears flags of the 4 KiB entry that maps address, splitting a
// 2 MiB leaf first; 0, or -12 when the split finds no page.
[[nodiscard]] int page_flags_change(uint64_t address, uint64_t set, uint64_t clear);
[[nodiscard]] int page_mark_decrypted(uint64_t address);
[[nodiscard]] int page_mark_encrypted(uint64_t address);
[[nodiscard]] int page_mark_not_present(uint64_t address);

// Fatal when the pool runs out while mapping.
[[noreturn]] void ident_map_failed();

}  // namespace boot
