// The paging-depth switch and GDT load of arch/paging_switch.h as x86-64
// instructions.
#include "arch/paging_switch.h"

namespace arch {

void run_paging_trampoline(uint64_t copy, uint64_t top_table) {
    // An ordinary call: the copy keeps RBX, RBP and R12-R15 and clobbers
    // RAX, RCX and RDX; what else it may leave changed is caller-saved.
    auto* trampoline = reinterpret_cast<void (*)(uint64_t)>(static_cast<uintptr_t>(copy));
    asm volatile("" ::: "memory");  // the table and the copy are written before
    trampoline(top_table);
    asm volatile("" ::: "memory");
}

void load_gdt(const desc_ptr& descriptor) { asm volatile("lgdt %0" : : "m"(descriptor) : "memory"); }

}  // namespace arch
