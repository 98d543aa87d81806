// Fields of every relocation kind, and the records that say what each must
// hold at run time (reloc_check.h).
#include "probe_layout.h"

// probe_abs_anchor is defined in abs_anchor.S: defined here, the assembler
// would resolve the references itself and emit no relocations.

// record: field, target, kind (target self-relative)
.macro RECORD field, target, kind
    .long \field - .
    .long \target - .
    .long \kind
    .long 0
.endm
// record of an inverse or absolute field: field, addend, kind
.macro RECORD_CONST field, addend, kind
    .long \field - .
    .long \addend
    .long \kind
    .long 0
.endm

    .section .data, "aw"
    .balign 8
    .globl probe_virt_self
probe_virt_self:                         // R_X86_64_64: the run-time image start
    .quad _text
f64_code:   .quad probe_main             // R_X86_64_64 to code
f64_filler: .quad probe_filler + 0x123457  // R_X86_64_64 with an addend
f64_brk:    .quad __brk_end              // R_X86_64_64 to the footprint's end
fabs64:     .quad probe_abs_anchor       // R_X86_64_64 against an absolute symbol: stays
f32_filler: .long probe_filler - PROBE_KERNEL_MAP + 0x40  // R_X86_64_32
f32s_data:  .reloc ., R_X86_64_32S, probe_reloc_records + 0x10
            .long 0                      // R_X86_64_32S
finv_data:  .long probe_abs_anchor - .   // R_X86_64_PC32 against an absolute symbol
fabs32:     .long probe_abs_anchor       // R_X86_64_32 against an absolute symbol: stays

    .section .text, "ax"
    .globl probe_anchor_via_rip
// Returns probe_abs_anchor through a RIP-relative reference: right at any
// run-time address only if the inverse relocation was applied.
probe_anchor_via_rip:
    leaq probe_abs_anchor(%rip), %rax    // R_X86_64_PC32 against an absolute symbol
finv_code_end:
    ret
    .globl probe_code_fields
// Never run: immediate fields in code.
probe_code_fields:
    movq $probe_filler + 8, %rax         // R_X86_64_32S
f32s_code_end:
    movl $_text - PROBE_KERNEL_MAP, %eax // R_X86_64_32
f32_code_end:
    movq $probe_abs_anchor, %rax         // R_X86_64_32S against an absolute symbol: stays
fabs32s_code_end:
    ud2

    .section .rodata, "a"
    .balign 16
    .globl probe_reloc_records, probe_reloc_records_end
probe_reloc_records:
    RECORD probe_virt_self, _text, PROBE_RELOC_64
    RECORD f64_code, probe_main, PROBE_RELOC_64
    RECORD f64_filler, probe_filler+0x123457, PROBE_RELOC_64
    RECORD f64_brk, __brk_end, PROBE_RELOC_64
    RECORD_CONST fabs64, 0, PROBE_RELOC_ABS64
    RECORD f32_filler, probe_filler+0x40, PROBE_RELOC_32
    RECORD f32s_data, probe_reloc_records+0x10, PROBE_RELOC_32S
    RECORD_CONST finv_data, 0, PROBE_RELOC_INVERSE
    RECORD_CONST fabs32, 0, PROBE_RELOC_ABS32
    RECORD_CONST finv_code_end-4, -4, PROBE_RELOC_INVERSE
    RECORD f32s_code_end-4, probe_filler+8, PROBE_RELOC_32S
    RECORD f32_code_end-4, _text, PROBE_RELOC_32
    RECORD_CONST fabs32s_code_end-4, 0, PROBE_RELOC_ABS32
probe_reloc_records_end:

    .section .note.GNU-stack, "", @progbits
