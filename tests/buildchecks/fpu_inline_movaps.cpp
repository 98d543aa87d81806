// Deliberately wrong: -mgeneral-regs-only does not stop inline assembly.
void copy_vector_register() { asm volatile("movaps %xmm0, %xmm1"); }
