// Heap offsets of the setup stage are offsets in its data segment.
#include "video.h"

void* setup_heap_pointer(uint32_t offset) { return reinterpret_cast<void*>(static_cast<uintptr_t>(offset)); }
