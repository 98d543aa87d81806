// Host defaults of the SNP page-state changes, for host code that links
// boot_host without snp_host (the image and snp_host have snp_psc.cpp).
// Weak, so a test's own recording definition or snp_psc.cpp replaces them.
#include "boot/compiler.h"
#include "decompressor/guest/sev.h"

namespace boot {

// Without snp_psc.cpp there is no page state to change.
[[gnu::weak]] void snp_page_to_private(uint64_t) {}
[[gnu::weak]] void snp_page_to_shared(uint64_t) {}

}  // namespace boot
