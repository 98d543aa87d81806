/*
 * Checks a paging trampoline call, records it, then applies its effect to the fake control
 * registers and EFER. A failed check throws before anything is recorded or changed. The recorded
 * calls, the last loaded GDT descriptor and the memory view share one static state, so
 * reset_paging_switch() also drops a view set earlier.
 */
#include "fake_paging_switch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "fake_arch.h"
#include "fake_phys.h"

namespace fake {
namespace {

struct paging_state {
    memory_view view;
    std::vector<trampoline_call> calls;
    std::optional<arch::desc_ptr> gdt;
};

paging_state& ps() {
    static paging_state state;
    return state;
}

const uint8_t* read_view(uint64_t addr, uint64_t len) {
    if (ps().view) return ps().view(addr, len);
    return phys_bytes(addr, len);
}

[[noreturn]] void fault(const char* what, uint64_t value) {
    char text[128];
    std::snprintf(text, sizeof text, "paging trampoline: %s (0x%llx)", what, static_cast<unsigned long long>(value));
    throw arch_fault(text);
}

}  // namespace

void set_trampoline_memory(memory_view view) { ps().view = std::move(view); }

memory_view host_memory_view() {
    return [](uint64_t addr, uint64_t) { return reinterpret_cast<const uint8_t*>(addr); };
}

void reset_paging_switch() { ps() = paging_state{}; }

const std::vector<trampoline_call>& trampoline_calls() { return ps().calls; }

std::optional<arch::desc_ptr> loaded_gdt() { return ps().gdt; }

}  // namespace fake

namespace arch {

void run_paging_trampoline(uint64_t copy, uint64_t top_table) {
    using namespace fake;
    const uint64_t copy_end = copy + PAGING_TRAMPOLINE_SIZE;
    // A copy that ends exactly at 4 GiB passes; the second test catches a sum that wrapped past
    // 2^64.
    if (copy_end > 0x100000000ull || copy_end < copy) fault("copy not below 4 GiB", copy);
    if (top_table > 0xffffffffull) fault("table not below 4 GiB", top_table);
    if (top_table & 0xfff) fault("table not page aligned", top_table);
    if (read_flags() & x86::FLAGS_IF) fault("interrupts enabled", read_flags());

    // The copy must be the template with its own address added to the far
    // jump's offset; anything else jumps into the wild.
    const uint8_t* code = read_view(copy, PAGING_TRAMPOLINE_SIZE);
    uint8_t want[PAGING_TRAMPOLINE_SIZE];
    std::memcpy(want, paging_trampoline_template, sizeof want);
    uint32_t target;
    std::memcpy(&target, want + paging_trampoline_jump_offset, 4);
    // For example, a template offset of 0x10 and a copy at 0x9d000 give 0x9d010.
    target += static_cast<uint32_t>(copy);
    std::memcpy(want + paging_trampoline_jump_offset, &target, 4);
    for (unsigned i = 0; i < sizeof want; ++i)
        if (code[i] != want[i]) fault("copy differs from the relocated template at offset", i);

    // CR3 and CR4 have to be read here, before the set_cr calls below replace them.
    trampoline_call call{copy, top_table, read_cr3(), read_cr4(), ps().gdt, {}};
    const uint8_t* table = read_view(top_table, 0x1000);
    call.table_entries.resize(512);
    // The entries are copied so that later changes to the table do not alter the record.
    std::memcpy(call.table_entries.data(), table, 0x1000);
    ps().calls.push_back(std::move(call));

    set_cr(3, top_table);
    set_cr(4, read_cr4() ^ x86::CR4_LA57);
    // An EFER that was never set counts as 0, because msr() would raise arch_fault on it.
    set_msr(x86::MSR_EFER, (msr_is_set(x86::MSR_EFER) ? msr(x86::MSR_EFER) : 0) | x86::EFER_LME);
}

void load_gdt(const desc_ptr& descriptor) { fake::ps().gdt = descriptor; }

}  // namespace arch
