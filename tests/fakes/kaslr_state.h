#pragma once
#include <stdint.h>
#include <string.h>

#include "decompressor/lib/cpu_features.h"
#include "decompressor/lib/port_io.h"
#include "decompressor/mm/heap.h"
#include "decompressor/mm/kaslr.h"

// Puts the randomiser's tables and counters, the CPU feature record and the
// port hooks back to what the cleared image data holds, with a fresh heap.
namespace fake {

inline void reset_kaslr_state() {
    memset(boot::avoid_areas, 0, sizeof boot::avoid_areas);
    memset(boot::slot_areas, 0, sizeof boot::slot_areas);
    boot::slot_area_count = 0;
    boot::slot_total = 0;
    boot::mem_limit = 0;
    boot::memmap_count = 0;
    boot::memmap_too_many = false;
    boot::gb_page_size_seen = false;
    boot::gb_pages_to_keep = 0;
    boot::immovable_count = 0;
    boot::paging_five_level = 0;
    boot::cpu_feature_record = {};
    boot::port_io_hooks = {};
    boot::heap_base = reinterpret_cast<uintptr_t>(boot::boot_heap);
    boot::heap_end = boot::heap_base + boot::BOOT_HEAP_SIZE;
    boot::heap_ptr = 0;
    boot::heap_count = 0;
}

}  // namespace fake
