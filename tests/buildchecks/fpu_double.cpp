// Deliberately wrong: floating-point arithmetic; built without
// -mgeneral-regs-only it compiles to SSE instructions.
double scale(double value, double factor) { return value * factor + 0.5; }
