// The paging-mode globals, apart from the switch so that their readers
// (page tables, randomiser) need nothing else of it.
#include "boot/compiler.h"
#include "decompressor/mm/paging_mode.h"

namespace boot {

BOOT_INIT_DATA uint32_t paging_five_level = 0;
BOOT_INIT_DATA uint32_t paging_top_shift = 39;
BOOT_INIT_DATA uint32_t paging_p4d_entries = 1;

}  // namespace boot
