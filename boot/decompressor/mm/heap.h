#pragma once
#include <stdint.h>

// The decompressor's 64 KiB bump heap.

namespace boot {

inline constexpr uint64_t BOOT_HEAP_SIZE = 0x10000;

extern uint8_t boot_heap[BOOT_HEAP_SIZE];
extern uint64_t heap_base;
extern uint64_t heap_end;
extern uint64_t heap_ptr;
extern int32_t heap_count;

[[nodiscard]] void* heap_alloc(int32_t size);
void heap_free(void* ptr);

}  // namespace boot
