// The absolute symbol of the probe's relocation fields (reloc_fields.S).
#include "probe_layout.h"

    .globl probe_abs_anchor
    .set probe_abs_anchor, PROBE_ABS_ANCHOR
    .section .note.GNU-stack, "", @progbits
