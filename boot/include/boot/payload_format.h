#pragma once
// The payload's LZ4 legacy frame, as the payload maker writes it and the
// unpacker reads it: the magic, then per chunk of data {u32 compressed
// size, raw LZ4 block}, then the u32 length of the data.
#include <stdint.h>

namespace boot {

inline constexpr uint32_t LZ4_LEGACY_MAGIC = 0x184C2102;
inline constexpr uint32_t LZ4_LEGACY_CHUNK = 8u << 20;  // data bytes per full chunk

}  // namespace boot
