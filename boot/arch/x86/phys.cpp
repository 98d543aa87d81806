// Physical memory of arch/phys.h: the image runs on an identity map.
#include "arch/phys.h"

namespace arch {

void* phys_ptr(uint64_t addr, uint64_t) { return reinterpret_cast<void*>(addr); }

}  // namespace arch
