// Stand-ins for the SNP page-state changes until that code is built. Each
// is weak, so the real definition replaces it once linked in.
#include "boot/compiler.h"
#include "decompressor/sev.h"

namespace boot {

// Stand for the SNP page-state changes: without SNP there is no page state.
[[gnu::weak]] void snp_page_to_private(uint64_t) {}
[[gnu::weak]] void snp_page_to_shared(uint64_t) {}

}  // namespace boot
