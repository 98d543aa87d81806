// Stands for the SEV-SNP page validation until that code is built. It
// cannot accept anything yet, so it ends the boot rather than let it touch
// memory that was never validated.
#include "decompressor/console.h"
#include "decompressor/unaccepted.h"

namespace boot {

// Not built: the real routine terminates the guest when validation fails.
void snp_accept_range(uint64_t, uint64_t) { fatal_error("SNP: page validation not built"); }

}  // namespace boot
