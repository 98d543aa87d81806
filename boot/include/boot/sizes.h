#pragma once
// Sizes and power-of-two alignment helpers.
#include <stdint.h>

namespace boot {

inline constexpr uint64_t SZ_4K = uint64_t{1} << 12;
inline constexpr uint64_t SZ_2M = uint64_t{1} << 21;
inline constexpr uint64_t SZ_16M = uint64_t{1} << 24;
inline constexpr uint64_t SZ_512M = uint64_t{1} << 29;
inline constexpr uint64_t SZ_1G = uint64_t{1} << 30;
inline constexpr uint64_t SZ_512G = uint64_t{1} << 39;

// `alignment` is a power of two.
constexpr uint64_t align_down(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }
constexpr uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

}  // namespace boot
