// The end of the decompressor's exception table, in the image only: host
// tests of the extraction driver link a recording fake of it
// (tests/fakes/fake_extract.cpp).
#include "arch/cpu.h"
#include "decompressor/early_exceptions.h"
#include "decompressor/extract.h"
#include "decompressor/guest/sev_operations.h"

namespace boot {

void drop_boot_idt_and_ghcb() {
    retire_ghcb_page();
    boot_idt_descriptor = {0, 0};
    arch::lidt(boot_idt_descriptor);
}

}  // namespace boot
