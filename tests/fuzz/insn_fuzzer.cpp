// The instruction decoder on arbitrary bytes.
//
// Input: a mode byte (its value modulo 3 is the insn_mode), then the
// instruction bytes, all of which are handed to the decoder as the buffer
// (the decoder caps the length at 15). The bytes sit in a heap copy of
// exactly that size, so a read past the end is an ASan error.
//
// Checked: the result is 0, -61 or -22; a decoded instruction is at most
// 15 bytes, lies inside the buffer and decodes the same from exactly its
// own bytes; without a forced-emulation prefix one byte less gives -61;
// decoding is deterministic.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "decompressor/guest/sev.h"
#include "decompressor/insn/insn_decoder.h"
#include "fuzz_support.h"

namespace {

int32_t decode_copy(boot::insn* in, const uint8_t* data, size_t size, boot::insn_mode mode) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size) memcpy(copy, data, size);
    const int32_t rc = boot::decode_instruction(in, copy, static_cast<int32_t>(size), mode);
    free(copy);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boot::insn_tables_fill();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64) return 0;
    const auto mode = static_cast<boot::insn_mode>(data[0] % 3);
    const uint8_t* code = data + 1;
    const size_t len = size - 1;

    boot::insn a;
    boot::insn b;
    const int32_t rc = decode_copy(&a, code, len, mode);
    check(rc == 0 || rc == -61 || rc == -22, "unexpected result");
    const int32_t again = decode_copy(&b, code, len, mode);
    check(again == rc, "result not deterministic");
    if (rc != 0) return 0;
    check(b.length == a.length && b.attr == a.attr && b.opnd_bytes == a.opnd_bytes && b.addr_bytes == a.addr_bytes &&
              b.opcode.value == a.opcode.value && b.immediate.value == a.immediate.value &&
              b.displacement.value == a.displacement.value,
          "fields not deterministic");
    check(a.length >= 1 && a.length <= 15, "length outside 1..15");
    check(a.length <= len, "length beyond the buffer");

    // The instruction's own bytes are enough.
    const int32_t own = decode_copy(&b, code, a.length, mode);
    check(own == 0 && b.length == a.length && b.attr == a.attr, "differs on its own bytes");
    if (a.emulate_prefix_size == 0) {
        check(decode_copy(&b, code, a.length - 1u, mode) == -61, "one byte short is not -61");
    }
    return 0;
}
