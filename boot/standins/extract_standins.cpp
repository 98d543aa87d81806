// Stand-ins for what the extraction driver calls in boot stages not built
// yet. Each is weak, so the real definition replaces it once linked in.
#include <stdint.h>

#include "decompressor/extract.h"

namespace boot {

// Stands for the TDX guest interface: outside a TDX guest the probe changes
// nothing, and no TDX guest is supported yet.
[[gnu::weak]] void tdx_probe() {}

}  // namespace boot
