#pragma once
// Page-table entry bits. The X86_* #defines are for assembly; C++ uses the
// typed twins in namespace x86, asserted equal below.
#define X86_PTE_PRESENT (1 << 0)
#define X86_PTE_WRITABLE (1 << 1)
#define X86_PTE_USER (1 << 2)
#define X86_PTE_ACCESSED (1 << 5)
#define X86_PTE_DIRTY (1 << 6)
#define X86_PTE_LARGE (1 << 7)  // a 2 MiB or 1 GiB leaf
#define X86_PTE_GLOBAL (1 << 8)
#define X86_LARGE_PAGE_SIZE 0x200000  // what a PTE_LARGE entry of a page directory maps

#ifndef __ASSEMBLER__
#include <stdint.h>

namespace x86 {

inline constexpr uint64_t PTE_PRESENT = uint64_t{1} << 0;
inline constexpr uint64_t PTE_WRITABLE = uint64_t{1} << 1;
inline constexpr uint64_t PTE_USER = uint64_t{1} << 2;
inline constexpr uint64_t PTE_ACCESSED = uint64_t{1} << 5;
inline constexpr uint64_t PTE_DIRTY = uint64_t{1} << 6;
inline constexpr uint64_t PTE_LARGE = uint64_t{1} << 7;
inline constexpr uint64_t PTE_GLOBAL = uint64_t{1} << 8;
inline constexpr uint64_t LARGE_PAGE_SIZE = uint64_t{1} << 21;
// Physical-address bits of an entry (12 to 51).
inline constexpr uint64_t PTE_ADDRESS_MASK = 0x000ffffffffff000ull;

static_assert(PTE_PRESENT == X86_PTE_PRESENT && PTE_WRITABLE == X86_PTE_WRITABLE && PTE_USER == X86_PTE_USER &&
              PTE_ACCESSED == X86_PTE_ACCESSED && PTE_DIRTY == X86_PTE_DIRTY && PTE_LARGE == X86_PTE_LARGE &&
              PTE_GLOBAL == X86_PTE_GLOBAL && LARGE_PAGE_SIZE == X86_LARGE_PAGE_SIZE);

}  // namespace x86
#endif
