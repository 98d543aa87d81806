#pragma once
#include <stdint.h>

// The SEV guest operations that the identity maps and the early exception
// handlers call (sev.cpp, sev_ghcb.cpp; the SNP page-state changes are in
// snp_psc.cpp).

namespace boot {

// The memory-encryption bit of page-table entries, 0 outside an SEV guest.
extern uint64_t encryption_mask;
extern uint64_t sev_status;

// Identity-maps the confidential-computing pages and checks the encryption
// bit against the tables at top (not loaded yet); returns top.
uint64_t map_cc_pages_then_verify(uint64_t top);
// The SNP feature gate of the boot-protocol road.
void enforce_snp_feature_set();
// SNP page-state changes of one 4 KiB page.
void snp_page_to_private(uint64_t page);
void snp_page_to_shared(uint64_t page);
// Whether addr lies in the boot GHCB page.
[[nodiscard]] bool addr_in_ghcb_page(uint64_t addr);
// Releases the boot GHCB before the hand-over.
void retire_ghcb_page();

}  // namespace boot
