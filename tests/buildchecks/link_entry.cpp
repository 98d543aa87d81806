// Entry symbol of the test link of the boot library.
#include "arch/cpu.h"

extern "C" [[noreturn]] void link_test_entry() {
    for (;;) arch::hlt();
}
