// The filler bytes, generated at build time (FILLER_FILE).
    .section .filler, "a"
    .balign 64
    .globl probe_filler, probe_filler_end
probe_filler:
    .incbin FILLER_FILE
probe_filler_end:
    .section .note.GNU-stack, "", @progbits
