// Stand-ins for what the boot library calls but later work defines, so the
// library can be linked as a PIE. Each one stands for:
//   boot::warn_message - the early console's warning routine.
// Keep in step with link_undefined_allowed.txt.
namespace boot {

void warn_message(const char*) {}

}  // namespace boot
