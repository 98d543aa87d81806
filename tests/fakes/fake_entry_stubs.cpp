// Stand-ins for the exception entry stubs, in an object of their own: tests
// that only take their addresses get these; a test that runs the real stubs
// (boot/arch/x86/idt_entries.S) links them instead and never pulls this in.
extern "C" {
void page_fault_entry_stub() {}
void nmi_entry_stub() {}
void vc_early_entry_stub() {}
void vc_entry_stub() {}
}
