#pragma once
#include <stdint.h>

#include "boot/compiler.h"
#include "boot/layout_check.h"
#include "decompressor/tables/efi_tables.h"

// Memory acceptance in confidential-computing guests and the bitmap of the
// units that are still unaccepted.

namespace boot {

// d5d1de3c-105c-44f9-9ea9-bcef98120031
using efi::unaccepted_memory_table_guid;

// Configuration table listing unaccepted memory; `size` bytes of bitmap
// follow: bit n set = [phys_base + n * unit_size, + unit_size) unaccepted.
struct BOOT_PACKED efi_unaccepted_memory {
    uint32_t version;
    uint32_t unit_size;
    uint64_t phys_base;
    uint64_t size;
};
static_assert(sizeof(efi_unaccepted_memory) == 24);
BOOT_FIELD(efi_unaccepted_memory, version, 0, 4);
BOOT_FIELD(efi_unaccepted_memory, unit_size, 4, 4);
BOOT_FIELD(efi_unaccepted_memory, phys_base, 8, 8);
BOOT_FIELD(efi_unaccepted_memory, size, 16, 8);

// Address of the table in use, or 0 (set here on the boot-protocol road,
// by the UEFI stub on its road).
extern uint64_t unaccepted_table;
// The TDX test has been made / found a TDX guest.
extern uint8_t accept_platform_probed;
extern uint8_t accept_platform_is_tdx;

// Looks the table up through boot_params_ptr; true and unaccepted_table set
// when a readable one is there (any unit size but 0, any base). Halts on a
// table version other than 1.
[[nodiscard]] bool find_unaccepted_table();

// Records the unaccepted range [start, end) in the bitmap, accepting at once
// what the bitmap cannot hold. Without a table, or with one whose unit is
// not a power of two or whose base is not a multiple of it, the whole range
// is accepted at once.
void unaccepted_mark_range(uint64_t start, uint64_t end);

// Accepts every marked unit that overlaps [start, start + size) and clears
// its bits, one platform call per run of marked units. Units are counted
// from the table's base, whatever their size.
void unaccepted_accept_range(uint64_t start, uint64_t size);

// Accepts [start, end) on the platform in use (TDX or SEV-SNP); returns only
// on success and halts on an unknown platform.
void accept_range_by_platform(uint64_t start, uint64_t end);

// Bit-range helpers on a bitmap of u64 words.
void bitmap_set_range(uint64_t* bitmap, uint32_t start, uint32_t count);
void bitmap_clear_range(uint64_t* bitmap, uint32_t start, uint32_t count);
// First set (clear) bit at or after offset and below size; size if none.
[[nodiscard]] uint64_t bitmap_next_set(const uint64_t* bitmap, uint64_t size, uint64_t offset);
[[nodiscard]] uint64_t bitmap_next_clear(const uint64_t* bitmap, uint64_t size, uint64_t offset);

// SEV status word (MSR 0xc0010131 as the SEV guest set-up reads it; 0 =
// not an SEV guest). In initialised data: the 32-bit head may write it
// before the zero-initialised data is cleared.
extern uint64_t sev_status;
// SEV-SNP is active: bit 2 of sev_status.
[[nodiscard]] bool snp_active();

// Platform acceptance of the encrypted-guest code: TDX page acceptance
// (true when all of [start, end) was accepted) and SNP page validation
// (terminates the guest itself on failure).
[[nodiscard]] bool tdx_accept_pages(uint64_t start, uint64_t end);
void snp_accept_range(uint64_t start, uint64_t end);

}  // namespace boot
