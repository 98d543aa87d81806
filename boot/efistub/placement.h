#pragma once
#include <stdint.h>

#include "efi/guids.h"
#include "efi/types.h"

// Kernel placement under UEFI: the memory-layout option scan, random bytes
// from the firmware, the random slot over the memory map and the page
// protection of the kernel's text.

namespace efi {

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR; the members read here lie at the same
// offsets in both layouts, the handles differ in width.
struct efi_gcd_memory_space_desc_t {
    uint64_t BaseAddress;
    uint64_t Length;
    uint64_t Capabilities;
    uint64_t Attributes;
    uint32_t GcdMemoryType;
    uint32_t Pad;
    uint64_t ImageHandle;
    uint64_t DeviceHandle;
};
static_assert(sizeof(efi_gcd_memory_space_desc_t) == 0x38);
BOOT_FIELD(efi_gcd_memory_space_desc_t, Attributes, 0x18, 8);
BOOT_FIELD(efi_gcd_memory_space_desc_t, GcdMemoryType, 0x20, 4);

// Slot indices of the PI DXE services table after its header (8-byte
// slots on 64-bit firmware, 4-byte slots on 32-bit firmware).
inline constexpr unsigned DXE_GET_MEMORY_SPACE_DESCRIPTOR = 4;
inline constexpr unsigned DXE_SET_MEMORY_SPACE_ATTRIBUTES = 5;

// "mem=", "memmap=" and "hugepages=", NUL-padded, in the order tried.
inline constexpr unsigned MEMORY_LAYOUT_WORD_SLOT = 14;
extern const char memory_layout_option_words[3][MEMORY_LAYOUT_WORD_SLOT];
// The slot of the word that stopped physical randomisation, or 0.
extern const char* memory_layout_option;

// Bytes from EFI_RNG_PROTOCOL's default algorithm. Prints nothing.
[[nodiscard]] efi_status firmware_random_bytes(uint64_t size, void* buffer);

// Allocates size bytes of memory_type at a slot aligned to align (at least
// a page) in [minimum, maximum], chosen over the memory map by random
// (0 = the lowest slot). Only the chosen slot is tried.
[[nodiscard]] efi_status allocate_random_slot(uint64_t size, uint64_t align, uint64_t* address, uint32_t random,
                                              uint32_t memory_type, uint64_t minimum, uint64_t maximum);

// Makes the pages of [start, start + size) read-only and executable (memory
// attribute protocol), or unprotects them (DXE services).
[[nodiscard]] efi_status make_range_executable(uint64_t start, uint64_t size);

}  // namespace efi
