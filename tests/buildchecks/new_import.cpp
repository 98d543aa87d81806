// References a routine that neither the boot library nor the allow-list
// knows, as a new piece of code would before its callee exists.
namespace boot {
void routine_not_written_yet();
void call_it() { routine_not_written_yet(); }
}  // namespace boot
