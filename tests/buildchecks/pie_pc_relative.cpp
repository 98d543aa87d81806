// The sound form of pie_static_pointer.cpp: the address is taken at run
// time, PC-relative, so the PIE needs no relocation.
int relocation_target;

extern "C" int* fixture_entry() { return &relocation_target; }
