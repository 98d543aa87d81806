// Stands for the early console's fatal error routine until the console is
// built: halts without printing.
#include "arch/cpu.h"
#include "decompressor/console.h"

namespace boot {

void fatal_error(const char*) {
    arch::cli();
    for (;;) arch::hlt();
}

}  // namespace boot
