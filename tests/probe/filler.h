#pragma once
// The probe's filler: a seeded pseudo-random byte stream that LZ4 cannot
// shrink, generated at build time and checked again at run time. Header
// only, so the build-time generator and the probe share one definition.
#include <stdint.h>

namespace probe {

inline constexpr uint64_t filler_seed = 0x6a09e667f3bcc908ull;
// With the rest of the probe the decoded payload spans four 8 MiB chunks,
// the last partial; the filler alone covers parts of all of them.
inline constexpr uint64_t filler_size = (20ull << 20) + 0x1238;
static_assert(filler_size % 8 == 0);

// splitmix64
struct filler_stream {
    uint64_t state = filler_seed;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

// Word i of the stream, little-endian, fills bytes 8i..8i+7.
inline void filler_word_bytes(uint64_t w, uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(w >> (8 * i));
}

// Number of 8-byte words of data[0, size) that differ from the stream.
inline uint64_t filler_mismatches(const uint8_t* data, uint64_t size) {
    filler_stream s;
    uint64_t bad = 0;
    for (uint64_t off = 0; off + 8 <= size; off += 8) {
        uint64_t w = s.next(), got = 0;
        for (int i = 0; i < 8; ++i) got |= static_cast<uint64_t>(data[off + i]) << (8 * i);
        bad += got != w;
    }
    return bad;
}

}  // namespace probe
