#pragma once
#include <stdint.h>

#include "boot/compiler.h"

namespace boot {

// One entry of the boot protocol's e820 memory map.
struct BOOT_PACKED boot_e820_entry {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
};
static_assert(sizeof(boot_e820_entry) == 20);
static_assert(__builtin_offsetof(boot_e820_entry, addr) == 0);
static_assert(__builtin_offsetof(boot_e820_entry, size) == 8);
static_assert(__builtin_offsetof(boot_e820_entry, type) == 16);

enum e820_type : uint32_t {
    E820_TYPE_RAM = 1,
    E820_TYPE_RESERVED = 2,
    E820_TYPE_ACPI = 3,
    E820_TYPE_NVS = 4,
    E820_TYPE_UNUSABLE = 5,
    E820_TYPE_PMEM = 7,
    E820_TYPE_PRAM = 12,
    E820_TYPE_SOFT_RESERVED = 0xefffffff,
    E820_TYPE_RESERVED_KERN = 128,
};

// Entries of the e820 table inside the boot parameter block.
inline constexpr unsigned E820_TABLE_CAPACITY = 128;

}  // namespace boot
