// Stand-ins for the SEV guest operations (set-up, GHCB, SNP page states)
// until that code is built. Each is weak, so the real definition replaces
// it once linked in. Outside an SEV guest none of them has anything to do;
// the encryption mask stays 0, so the page-state changes are never reached.
#include "boot/compiler.h"
#include "decompressor/sev_operations.h"

namespace boot {

// Stands for the SEV set-up's encryption mask: no encryption bit found.
[[gnu::weak]] BOOT_INIT_DATA uint64_t encryption_mask = 0;

// Stands for the hook that maps the confidential-computing blob and checks
// the encryption bit: no blob outside an SEV guest.
[[gnu::weak]] uint64_t map_cc_pages_then_verify(uint64_t top) { return top; }

// Stands for the SNP feature gate: nothing to enforce without SNP.
[[gnu::weak]] void enforce_snp_feature_set() {}

// Stand for the SNP page-state changes: without SNP there is no page state.
[[gnu::weak]] void snp_page_to_private(uint64_t) {}
[[gnu::weak]] void snp_page_to_shared(uint64_t) {}

// Stands for the GHCB lookup: no GHCB page is set up yet.
[[gnu::weak]] bool addr_in_ghcb_page(uint64_t) { return false; }

// Stands for the GHCB release: no GHCB to release yet.
[[gnu::weak]] void retire_ghcb_page() {}

}  // namespace boot
