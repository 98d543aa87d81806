// Deliberately wrong: a static pointer to a global, which a PIE can only
// fill with a load-time relocation (R_X86_64_RELATIVE).
int relocation_target;
int* pointer_to_target = &relocation_target;

extern "C" int* fixture_entry() { return pointer_to_target; }
