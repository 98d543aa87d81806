#pragma once
#include <stdint.h>

#include "efi/guids.h"
#include "efi/types.h"

// The random-seed configuration table for the kernel proper (boot sequence
// step 12).

namespace efi {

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
