#pragma once
#include <stdint.h>

// Decodes one raw LZ4 block of `compressed_size` bytes at `block` into
// exactly `dest_len` bytes at `out`, reading nothing past the block and
// writing nothing past dest_len. Returns the decoded byte count, negative
// for a malformed block. The image calls liblz4 through an assembly shim
// that gives the decoder SSE and a stack-protector canary; host builds call
// liblz4 directly.
extern "C" [[nodiscard]] int lz4_decode_block(const uint8_t* block, uint8_t* out, uint32_t compressed_size,
                                              uint32_t dest_len);
