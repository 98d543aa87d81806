// Image-only stand-ins for routines that later work defines. Each is weak,
// so the real definition replaces it as soon as it is linked in.
#include "decompressor/console.h"

namespace boot {

// Stands for the early console's warning output: prints nothing yet.
[[gnu::weak]] void warn_message(const char*) {}

}  // namespace boot
