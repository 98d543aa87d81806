// Host side of the LZ4 seam: a plain call into liblz4 (the image goes
// through an assembly shim that sets up SSE and a canary first).
#include <lz4.h>

#include "decompressor/lz4_block.h"

extern "C" int lz4_decode_block(const uint8_t* block, uint8_t* out, uint32_t compressed_size, uint32_t dest_len) {
    return LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(out),
                               static_cast<int>(compressed_size), static_cast<int>(dest_len));
}
