#include "decompressor/mm/heap.h"

namespace boot {

// Zero-initialised data: the heap is set up after it is cleared.
alignas(16) uint8_t boot_heap[BOOT_HEAP_SIZE];
uint64_t heap_base;
uint64_t heap_end;
uint64_t heap_ptr;
int32_t heap_count;

void* heap_alloc(int32_t size) {
    if (size < 0 || heap_base == 0) return nullptr;
    uint64_t start = heap_ptr != 0 ? heap_ptr : heap_base;
    if (start > UINT64_MAX - 7) return nullptr;
    start = (start + 7) & ~uint64_t{7};
    uint64_t len = static_cast<uint64_t>(size);
    // The new end must stay below heap_end (or below 2^64 without a limit);
    // compare against the room left so that no sum can wrap.
    uint64_t limit = heap_end != 0 ? heap_end : UINT64_MAX;
    if (start >= limit || len >= limit - start) return nullptr;
    heap_ptr = start + len;
    heap_count += 1;
    return reinterpret_cast<void*>(start);
}

void heap_free(void*) {
    // A free without a live allocation is ignored.
    if (heap_count <= 0) return;
    heap_count -= 1;
    if (heap_count == 0) heap_ptr = heap_base;
}

}  // namespace boot
