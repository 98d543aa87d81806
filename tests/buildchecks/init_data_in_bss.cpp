// Deliberately wrong: a listed early global defined without BOOT_INIT_DATA,
// so its zero value puts it in .bss.
#include <stdint.h>

namespace boot {
uint64_t boot_params_ptr = 0;
}
