// Per-CPU data as the modules see it. A per-CPU pointer is an offset into a
// CPU's per-CPU area; the GS base points at the running CPU's area, which
// holds that area's own offset at `this_cpu_off`.
#pragma once
#include "kernel/types.h"

extern "C" {
extern u64 this_cpu_off;
}

template <typename T>
static inline T *this_cpu_ptr(T *pcpu) {
    u64 off;
    asm volatile("movq %%gs:%P1, %0" : "=r"(off) : "i"(&this_cpu_off));
    return reinterpret_cast<T *>(reinterpret_cast<u64>(pcpu) + off);
}
