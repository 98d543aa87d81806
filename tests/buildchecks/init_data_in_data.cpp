// The sound form of init_data_in_bss.cpp.
#include <stdint.h>

#include "boot/compiler.h"

namespace boot {
BOOT_INIT_DATA uint64_t boot_params_ptr = 0;
}
