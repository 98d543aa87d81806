#pragma once
#include <stdint.h>

#include "efi/types.h"

// The random-seed configuration table for the kernel proper (boot sequence
// step 12).

namespace efi {

inline constexpr efi_guid_t random_seed_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
// EFI_RNG_ALGORITHM_RAW.
inline constexpr efi_guid_t RNG_ALGORITHM_RAW_GUID = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

// The table: `size` seed bytes follow.
struct movra_efi_random_seed {
    uint32_t size;
    uint8_t bits[];
};
static_assert(sizeof(movra_efi_random_seed) == 4);

inline constexpr uint64_t random_seed_firmware_bytes = 32;
// An earlier table is carried over only up to this many bytes.
inline constexpr uint32_t random_seed_carry_max = 512;

// Publishes a table of firmware random bytes, the "RandomSeed" variable
// (read, then deleted) and an earlier table's bytes. Every failure is a
// warning; an earlier table stays in force when no new one is installed.
efi_status install_random_seed_table();

}  // namespace efi
