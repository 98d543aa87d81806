#pragma once
#include <stdint.h>

namespace boot {

// A physical byte range [start, start + size).
struct mem_region {
    uint64_t start;
    uint64_t size;
};

}  // namespace boot
