// Stand for the encrypted-guest page acceptance (TDX page acceptance and
// SEV-SNP page validation) until that code is built. Neither can accept
// anything yet, so both end the boot rather than let it touch memory that
// was never accepted.
#include "decompressor/console.h"
#include "decompressor/unaccepted.h"

namespace boot {

// Not built: reports failure, which the acceptance dispatch turns into
// its TDX fatal error.
bool tdx_accept_pages(uint64_t, uint64_t) { return false; }

// Not built: the real routine terminates the guest when validation fails.
void snp_accept_range(uint64_t, uint64_t) { fatal_error("SNP: page validation not built"); }

}  // namespace boot
