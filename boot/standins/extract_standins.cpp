// Stand-ins for what the extraction driver calls in boot stages not built
// yet. Each is weak, so the real definition replaces it once linked in.
#include <stdint.h>

#include "decompressor/extract.h"

namespace boot {

}  // namespace boot
