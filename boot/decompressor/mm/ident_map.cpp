/*
 * Builds a page-table tree by nested fill functions, one per level, each cutting the range at its
 * own entry boundaries and descending with the piece. Setup chooses the root and the page pool,
 * maps what the boot code needs and then loads CR3; later range additions and flag changes work on
 * the same root and pool, so setup has to run first. An empty pool travels back up as -12, which
 * is fatal when a range is added but is returned to the caller by a flag change.
 */
#include "decompressor/mm/ident_map.h"

#include "arch/cache.h"
#include "arch/cpu.h"
#include "arch/phys.h"
#include "boot/setup_data.h"
#include "decompressor/guest/sev_operations.h"
#include "decompressor/lib/cmdline.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/string.h"
#include "decompressor/mm/paging_mode.h"
#include "decompressor/tables/setup_data_walk.h"

namespace boot {

x86_mapping_info boot_mapping_info;
pgt_buffer_record pgt_buffer;
uint64_t top_table;
uint64_t physical_address_mask = (uint64_t{1} << 52) - 1;

namespace {

constexpr uint64_t FRAME_4K = ~uint64_t{0xfff};
constexpr uint64_t CACHE_LINE = 64;
constexpr int NO_PAGE = -12;

uint64_t* entry_at(uint64_t table, uint64_t index) {
    return static_cast<uint64_t*>(arch::phys_ptr(table + index * 8, 8));
}

// Drops the low 12 flag bits and the bits above the address, PTE_BUILDER_MARK included. The
// encryption bit goes too once ident_maps_setup has taken it out of the mask.
uint64_t table_of(uint64_t entry) { return entry & physical_address_mask & FRAME_4K; }

// The smaller of end and the next multiple of size above addr (the top of
// the address space counts as a multiple).
uint64_t boundary(uint64_t addr, uint64_t size, uint64_t end) {
    // The size must be a power of two. For addr 0x40200000 and 1 GiB, next is 0x80000000, so a
    // caller handles at most one table entry per step.
    const uint64_t next = (addr & ~(size - 1)) + size;
    return next == 0 || next > end ? end : next;
}

void reload_cr3() { arch::write_cr3(arch::read_cr3()); }

void ident_fill_pmd(const x86_mapping_info* info, uint64_t table, uint64_t addr, uint64_t end) {
    for (addr &= ~(SZ_2M - 1); addr < end; addr += SZ_2M) {
        // An entry that is not present but still carries the large or global flag also counts as
        // taken. The start was rounded down, so a partly covered 2 MiB page is mapped whole.
        uint64_t* e = entry_at(table, (addr >> 21) & 511);
        // Existing mappings are never overwritten.
        if (!(*e & (x86::PTE_PRESENT | x86::PTE_LARGE | x86::PTE_GLOBAL))) *e = (addr - info->offset) | info->page_flag;
        if (addr + SZ_2M < addr) break;  // the last 2 MiB of the address space
    }
}

int ident_fill_pud(x86_mapping_info* info, uint64_t table, uint64_t addr, uint64_t end) {
    while (addr < end) {
        const uint64_t next = boundary(addr, SZ_1G, end);
        uint64_t* e = entry_at(table, (addr >> 30) & 511);
        // A new 1 GiB leaf needs direct_gbpages, a free entry and a step that covers the entry
        // fully: 0x40000000 to 0x80000000 qualifies, while 0x40000000 to 0x60000000 is filled with
        // 2 MiB leaves.
        if (*e & x86::PTE_LARGE) {
            // A 1 GiB leaf: that part is mapped.
        } else if (info->direct_gbpages && addr % SZ_1G == 0 && next % SZ_1G == 0 && !(*e & x86::PTE_PRESENT)) {
            *e = (addr - info->offset) | info->page_flag;
        } else if (*e & x86::PTE_PRESENT) {
            ident_fill_pmd(info, table_of(*e), addr, next);
        } else {
            const uint64_t page = info->alloc_pgt_page(info->context);
            if (page == 0) return NO_PAGE;
            // Filled before it is linked, so a table tree that is already live never shows the
            // processor an unfinished table.
            ident_fill_pmd(info, page, addr, next);
            *e = page | info->kernpg_flag;
        }
        addr = next;
    }
    return 0;
}

int ident_fill_p4d(x86_mapping_info* info, uint64_t table, uint64_t addr, uint64_t end) {
    while (addr < end) {
        const uint64_t next = boundary(addr, SZ_512G, end);
        // Without five-level paging the caller passes the address of the top-level entry itself as
        // the table. The code then relies on paging_p4d_entries being 1, which makes the index 0.
        uint64_t* e = entry_at(table, (addr >> 39) & (paging_p4d_entries - 1));
        if (*e & x86::PTE_PRESENT) {
            if (const int r = ident_fill_pud(info, table_of(*e), addr, next)) return r;
        } else {
            const uint64_t page = info->alloc_pgt_page(info->context);
            if (page == 0) return NO_PAGE;
            const int r = ident_fill_pud(info, page, addr, next);
            // A partly filled table is still linked in: what was mapped stays.
            *e = page | info->kernpg_flag | PTE_BUILDER_MARK;
            if (r) return r;
        }
        addr = next;
    }
    return 0;
}

// [addr, addr + len) rounded out to 2 MiB, without wrapping, and cut at the
// end of the lower half of the address space: an address beyond it (such as
// a command-line pointer of an uncleared block) cannot be reached, and its
// table indexes would alias a lower address.
void map_or_die(uint64_t addr, uint64_t len) {
    // The top table has 512 entries, nine index bits; the lower half uses eight of them. A top
    // shift of 39 gives a limit of 2^47.
    const uint64_t limit = uint64_t{1} << (paging_top_shift + 8);
    const uint64_t start = addr & ~(SZ_2M - 1);
    // For addr above limit the subtraction wraps, but the second test still selects limit. An addr
    // of 0x1ff000 with len 0x2000 ends at 0x201000 and becomes 0 to 0x400000, two leaves.
    uint64_t end = len > limit - addr || addr >= limit ? limit : addr + len;
    end = (end + SZ_2M - 1) & ~(SZ_2M - 1);
    if (start >= end) return;
    if (kernel_ident_mapping_init(&boot_mapping_info, top_table, start, end) != 0) ident_map_failed();
}

}  // namespace

void ident_map_failed() { fatal_error("Error: kernel_ident_mapping_init() failed\n"); }

// Does not clear the page: callers get zeroed tables because ident_maps_setup clears the whole
// pool before the first page is taken.
uint64_t pgt_page_alloc(void* context) {
    auto* pool = static_cast<pgt_buffer_record*>(context);
    if (pool->used >= pool->size) return 0;
    const uint64_t page = pool->buf + pool->used;
    pool->used += SZ_4K;
    return page;
}

int kernel_ident_mapping_init(x86_mapping_info* info, uint64_t top, uint64_t start, uint64_t end) {
    uint64_t addr = start + info->offset;
    end += info->offset;
    if (info->kernpg_flag == 0) info->kernpg_flag = encryption_mask | TABLE_FLAGS;

    const uint32_t shift = paging_top_shift;
    while (addr < end) {
        const uint64_t next = boundary(addr, uint64_t{1} << shift, end);
        uint64_t* e = entry_at(top, (addr >> shift) & 511);
        if (!paging_five_level) {
            if (const int r = ident_fill_p4d(info, top + ((addr >> shift) & 511) * 8, addr, next)) return r;
        } else if (*e & x86::PTE_PRESENT) {
            if (const int r = ident_fill_p4d(info, table_of(*e), addr, next)) return r;
        } else {
            const uint64_t page = info->alloc_pgt_page(info->context);
            if (page == 0) return NO_PAGE;
            const int r = ident_fill_p4d(info, page, addr, next);
            *e = page | info->kernpg_flag | PTE_BUILDER_MARK;
            if (r) return r;
        }
        addr = next;
    }
    return 0;
}

void ident_map_add(uint64_t start, uint64_t end) {
    if (end <= start) return;
    map_or_die(start, end - start);
}

void ident_maps_setup(boot_params* params) {
    boot_mapping_info.alloc_pgt_page = pgt_page_alloc;
    boot_mapping_info.context = &pgt_buffer;
    pgt_buffer.used = 0;
    // Must come before CR3 and the table entries are read below, since their addresses are
    // extracted with this mask.
    physical_address_mask &= ~encryption_mask;
    boot_mapping_info.kernpg_flag = encryption_mask | TABLE_FLAGS;
    boot_mapping_info.page_flag = encryption_mask | LEAF_FLAGS;

    const running_image_extent image = running_image();
    top_table = arch::read_cr3() & physical_address_mask & FRAME_4K;
    // With five levels the head's tables hang below entry 0 of the top table, so the comparison is
    // made one level down.
    const uint64_t compared = paging_five_level ? table_of(*entry_at(top_table, 0)) : top_table;
    if (compared == image.page_tables) {
        // The 32-bit head's map is live: keep it and build on it.
        pgt_buffer.buf = image.page_tables + HEAD_PAGE_TABLES_SIZE;
        // Leaves 26 of the 32 pages. Only these are cleared, because the first six hold the tables
        // the processor is using.
        pgt_buffer.size = BOOT_PAGE_TABLES_SIZE - HEAD_PAGE_TABLES_SIZE;
        memset(arch::phys_ptr(pgt_buffer.buf, pgt_buffer.size), 0, pgt_buffer.size);
    } else {
        // A loader's tables: they may lie anywhere, even where the kernel
        // proper goes, so nothing of them is used after the CR3 load.
        pgt_buffer.buf = image.page_tables;
        pgt_buffer.size = BOOT_PAGE_TABLES_SIZE;
        memset(arch::phys_ptr(pgt_buffer.buf, pgt_buffer.size), 0, pgt_buffer.size);
        top_table = pgt_page_alloc(&pgt_buffer);
    }

    map_or_die(image.start, image.end - image.start);
    boot_params_ptr = reinterpret_cast<uint64_t>(params);
    map_or_die(boot_params_ptr, sizeof(boot_params));
    map_or_die(cmdline_address(), CMDLINE_MAP_SIZE);
    for (setup_data_walk w(params->hdr.setup_data); w.node != 0;) {
        // Read through the translations in force before the CR3 load; the header supplies both the
        // length to map and the next node.
        const auto node = arch::phys_read<setup_data>(w.node);
        map_or_die(w.node, uint64_t{sizeof(setup_data)} + node.len);
        w.advance(node.next);
    }

    // The returned root replaces top_table, so this has to precede the CR3 load.
    top_table = map_cc_pages_then_verify(top_table);
    arch::write_cr3(top_table);
    enforce_snp_feature_set();
}

int page_flags_change(uint64_t address, uint64_t set, uint64_t clear) {
    // A missing mapping is made by the page-fault handler before the walk.
    (void)*static_cast<volatile uint64_t*>(arch::phys_ptr(address & ~uint64_t{7}, 8));

    uint64_t table = table_of(*entry_at(top_table, (address >> paging_top_shift) & 511));
    if (paging_five_level) table = table_of(*entry_at(table, (address >> 39) & 511));
    table = table_of(*entry_at(table, (address >> 30) & 511));
    uint64_t* pmd = entry_at(table, (address >> 21) & 511);

    if (*pmd & x86::PTE_LARGE) {
        const uint64_t page = pgt_page_alloc(&pgt_buffer);
        if (page == 0) return NO_PAGE;
        const uint64_t base = address & ~(SZ_2M - 1);
        // In a 4 KiB entry the bit of the large flag selects a memory type instead, so it must not
        // be carried over.
        const uint64_t small_flag = boot_mapping_info.page_flag & ~x86::PTE_LARGE;
        // All 512 entries are written before the PMD entry is switched, so the rest of the 2 MiB
        // stays mapped. For address 0x40234567 the base is 0x40200000 and the entry changed below
        // is number 52, page 0x40234000.
        for (uint64_t i = 0; i < 512; ++i) *entry_at(page, i) = (base + i * SZ_4K) | small_flag;
        *pmd = page | boot_mapping_info.kernpg_flag;
        reload_cr3();
    }

    uint64_t* pte = entry_at(table_of(*pmd), (address >> 12) & 511);
    const uint64_t page = address & FRAME_4K;
    // Lines cached under the old encryption setting are written back and dropped before the
    // setting changes. With a zero encryption_mask the block is skipped.
    if ((set | clear) & encryption_mask) {
        arch::mfence();
        for (uint64_t line = 0; line < SZ_4K; line += CACHE_LINE) arch::clflush(page + line);
        // The order depends on the direction: a page is made shared before its entry loses the
        // encryption bit, and made private only after its entry has gained it.
        if (clear != 0) snp_page_to_shared(page);
    }
    *pte = (*pte | set) & ~clear;
    if (set & encryption_mask) snp_page_to_private(page);
    reload_cr3();
    return 0;
}

int page_mark_decrypted(uint64_t address) { return page_flags_change(address, 0, encryption_mask); }
int page_mark_encrypted(uint64_t address) { return page_flags_change(address, encryption_mask, 0); }
int page_mark_not_present(uint64_t address) { return page_flags_change(address, 0, x86::PTE_PRESENT); }

}  // namespace boot
