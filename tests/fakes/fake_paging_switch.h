#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "arch/paging_switch.h"

// Host stand-in for arch/paging_switch.h. A trampoline call is checked the
// way the CPU would fail it (copy or table at or above 4 GiB, a copy that is
// not the template with its own address added at the jump offset,
// interrupts on): fake::arch_fault. A good call is recorded and takes effect
// on the fake machine: CR3 = table, CR4.LA57 toggled, EFER.LME set.
namespace fake {

struct trampoline_call {
    uint64_t copy;
    uint64_t table;
    uint64_t cr3_before;
    uint64_t cr4_before;
    std::optional<arch::desc_ptr> gdt;    // as last loaded through arch::load_gdt
    std::vector<uint64_t> table_entries;  // the 512 entries at the call
};

// Where the fake reads the copy and the table: by default the fake physical
// memory (fake_phys.h); stub tests, whose firmware memory is host memory at
// its own addresses, pass a view that reads there.
using memory_view = std::function<const uint8_t*(uint64_t addr, uint64_t len)>;
void set_trampoline_memory(memory_view view);
memory_view host_memory_view();

void reset_paging_switch();
[[nodiscard]] const std::vector<trampoline_call>& trampoline_calls();
[[nodiscard]] std::optional<arch::desc_ptr> loaded_gdt();

}  // namespace fake
