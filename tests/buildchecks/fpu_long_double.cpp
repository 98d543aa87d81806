// Deliberately wrong: long double arithmetic compiles to x87 instructions
// (built without -mgeneral-regs-only).
long double square(long double value) { return value * value; }
