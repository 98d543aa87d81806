/*
 * Implements the hardware seam on top of one heap-allocated fake_pc, so that the setup code runs
 * as ordinary host code while tests watch it. The machine exists once reset_fake_pc has run;
 * reset_setup_state separately clears the stage's own globals. A test then fills in CPUID leaves,
 * memory and hooks, calls the stage, and reads back the screen, port writes, BIOS calls and MSR
 * writes logged here. Reads and writes through FS and GS are turned into linear addresses in the
 * memory vector. A halt and the protected-mode jump, which do not return on hardware, leave by
 * throwing setup_halted.
 */
#include "fake_setup_arch.h"

#include <cstring>
#include <stdexcept>

#include "setup_arch.h"
#include "video.h"

namespace {
// Null until the first reset_fake_pc; pc() dereferences it unchecked, so the reset has to come
// first.
fake_pc* machine = nullptr;
}

fake_pc& pc() { return *machine; }

void reset_fake_pc() {
    // The memory keeps its allocation from one machine to the next.
    std::vector<uint8_t> memory;
    // The buffer must be taken out before the delete, which would free it. It is then zeroed in
    // full: 0x110000 bytes cover the highest real-mode address, 0xffff * 16 + 0xffff = 0x10ffef.
    if (machine) memory.swap(machine->memory);
    delete machine;
    machine = new fake_pc;
    memory.assign(0x110000, 0);
    machine->memory.swap(memory);
}

void reset_setup_state() {
    std::memset(&setup_params, 0, sizeof setup_params);
    std::memset(&setup_cpu_record, 0, sizeof setup_cpu_record);
    std::memset(missing_feature_words, 0, sizeof missing_feature_words);
    std::memset(&e820_probe_buffer, 0, sizeof e820_probe_buffer);
    setup_serial_base = 0;
    // Start and end are equal, so the heap is empty until the stage sets its end. The value
    // matches data_end().
    setup_heap_ptr = setup_heap_end = 0x5a00;
    hdr = {};
    setup_port_hooks = {setup_arch::port_in_byte, setup_arch::port_out_byte, setup_arch::port_out_word};
    // The video step's zero-initialised state and its card table.
    screen_save = {};
    text_segment = 0;
    graphics_mode_active = screen_restore_needed = 0;
    forced_cols = forced_rows = display_adapter = 0;
    cards_probed[0] = cards_probed[1] = 0;
    std::memset(&vbe_controller_info, 0, sizeof vbe_controller_info);
    std::memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    video_cards[0].name = "VGA";
    // Drops the mode lists of the previous run, so no card keeps a pointer or count from it.
    for (video_card& card : video_cards) {
        card.modes = nullptr;
        card.mode_count = 0;
    }
}

// Heap offsets of the data segment name the fake's memory at DS.
void* setup_heap_pointer(uint32_t offset) { return &pc().memory.at(pc().linear(pc().ds, offset)); }

// Rebuilds a 64-bit stack address from its low 32 bits. The upper half comes from a local of this
// function, which lies below the caller's buffer because the stack grows down. If the result falls
// below that local, the low half wrapped: with the local at 0x7ffcfffffff0 and offset 0x100,
// 0x7ffc00000100 becomes 0x7ffd00000100, 0x110 bytes above. A distance of 1 MiB or more is
// rejected.
void* caller_stack_buffer(uint32_t offset) {
    volatile char here = 0;
    const uintptr_t at = reinterpret_cast<uintptr_t>(&here);
    uintptr_t p = (at & ~uintptr_t{0xffffffff}) | offset;
    if (p < at) p += uintptr_t{1} << 32;
    if (p - at >= (1u << 20)) throw std::runtime_error("buffer not on the caller's stack");
    return reinterpret_cast<void*>(p);
}

// The vendor must have at least twelve characters. Existing entries for these five leaves are
// overwritten, so a test adjusts single registers after this call.
void set_cpu(const char* vendor, uint32_t family, uint32_t model, uint32_t edx1, uint32_t ext_edx) {
    uint32_t v[3];
    std::memcpy(v, vendor, 12);
    // CPUID returns the vendor in the order EBX, EDX, ECX, while the struct runs EAX, EBX, ECX,
    // EDX; hence v[2] before v[1].
    pc().leaves[0] = {7, v[0], v[2], v[1]};
    // The model is split into its low and extended nibble: family 6, model 0x55 gives EAX 0x50650.
    pc().leaves[1] = {(family << 8) | ((model & 0xf) << 4) | ((model >> 4) << 16), 0, 0, edx1};
    pc().leaves[7] = {0, 0, 0, 0};
    pc().leaves[0x80000000] = {0x80000008, 0, 0, 0};
    pc().leaves[0x80000001] = {0, 0, 0, ext_edx};
}

extern "C" {
boot::setup_header hdr = {};
}

// Logs the call before acting on it. Teletype output goes to the screen and does not reach the
// hook; with no hook set, the registers come back unchanged. The caller's input stays untouched,
// and out may be null.
extern "C" void bios_call(uint8_t vector, const bios_registers* in, bios_registers* out) {
    bios_registers r = *in;
    pc().bios_calls.emplace_back(vector, in->eax);
    if (vector == 0x10 && (in->eax >> 8 & 0xff) == 0x0e)
        pc().screen += static_cast<char>(in->eax & 0xff);
    else if (pc().bios)
        pc().bios(vector, r);
    if (out) *out = r;
}

// Records the target, then throws, because the stage does not expect this call to return.
extern "C" void protected_mode_far_jump(uint32_t entry, uint32_t params) {
    pc().far_jump = {entry, params};
    throw setup_halted{};
}

namespace setup_arch {

uint8_t port_in_byte(uint16_t port) { return pc().in(port); }
void port_out_byte(uint8_t value, uint16_t port) {
    pc().port_writes.emplace_back(port, value);
    if (pc().out) pc().out(port, value);
}
// Logged as two byte writes, low byte at the port and high byte at the next one, the way the bus
// splits a word. The out hook is not called for these.
void port_out_word(uint16_t value, uint16_t port) {
    pc().port_writes.emplace_back(port, uint8_t(value));
    pc().port_writes.emplace_back(uint16_t(port + 1), uint8_t(value >> 8));
}

uint16_t get_ds() { return pc().ds; }
uint16_t get_fs() { return pc().fs; }
uint16_t get_gs() { return pc().gs; }
void set_fs(uint16_t seg) { pc().fs = seg; }
void set_gs(uint16_t seg) { pc().gs = seg; }

namespace {
// The hook runs before the bytes are fetched, so it can still change what is read. The offset is
// widened first, so a read across 0xffff goes on into the next linear byte instead of wrapping;
// at() throws beyond the memory.
template <typename T>
T peek(uint16_t seg, uint16_t off) {
    if (pc().on_read) pc().on_read(seg, off, sizeof(T));
    T v = 0;
    for (unsigned i = 0; i < sizeof(T); ++i) v |= T(pc().memory.at(pc().linear(seg, uint32_t(off) + i))) << (8 * i);
    return v;
}
template <typename T>
void poke(uint16_t seg, uint16_t off, T v) {
    for (unsigned i = 0; i < sizeof(T); ++i)
        pc().memory.at(pc().linear(seg, uint32_t(off) + i)) = uint8_t(v >> (8 * i));
}
}  // namespace

uint8_t rdfs8(uint16_t off) { return peek<uint8_t>(pc().fs, off); }
uint16_t rdfs16(uint16_t off) { return peek<uint16_t>(pc().fs, off); }
uint32_t rdfs32(uint16_t off) { return peek<uint32_t>(pc().fs, off); }
void wrfs8(uint8_t v, uint16_t off) { poke(pc().fs, off, v); }
void wrfs32(uint32_t v, uint16_t off) { poke(pc().fs, off, v); }
uint32_t rdgs32(uint16_t off) { return peek<uint32_t>(pc().gs, off); }

uint16_t stack_pointer() { return pc().sp; }
uint32_t data_end() { return 0x5a00; }
// Keeps just the low 32 bits of a host pointer, so the result serves for comparison, as with the
// jump's parameter address, and not for access.
uint32_t linear(const void* p) {
    return (uint32_t(pc().ds) << 4) + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

namespace {
// Kept outside fake_pc, so a reset does not change it. Bit 1 reads as one on x86.
uint32_t eflags = 0x2;
}
uint32_t read_eflags() { return eflags; }
// CPU detection flips a flag and reads it back. With has_cpuid false, writing 0x200002 reads back
// as 0x2, which tells the stage there is no CPUID.
void write_eflags(uint32_t value) {
    // AC and ID stick only on CPUs that have them.
    uint32_t fixed = 0x2;
    if (pc().ac_toggles) fixed |= value & 0x40000;
    if (pc().has_cpuid) fixed |= value & 0x200000;
    eflags = (value & ~0x240000u) | fixed;
}
uint32_t read_cr0() { return pc().cr0; }
void write_cr0(uint32_t value) { pc().cr0 = value; }
void fpu_init_and_store(uint16_t* status, uint16_t* control) {
    *status = pc().fpu_status;
    *control = pc().fpu_control;
}
// The subleaf is ignored and an unlisted leaf reads as zeros. The hook gets a copy, so its changes
// last for this one query.
void cpuid(uint32_t leaf, uint32_t, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
    cpuid_regs r{};
    auto it = pc().leaves.find(leaf);
    if (it != pc().leaves.end()) r = it->second;
    if (pc().cpuid_hook) pc().cpuid_hook(leaf, r);
    *a = r.eax;
    *b = r.ebx;
    *c = r.ecx;
    *d = r.edx;
}
// An MSR that was not set reads as 0, and the lookup creates its entry.
uint64_t rdmsr(uint32_t msr) { return pc().msrs[msr]; }
void wrmsr(uint32_t msr, uint64_t value) {
    pc().msrs[msr] = value;
    pc().msr_writes.emplace_back(msr, value);
}
void cli() {}
void pause() {}
// Throwing is what ends a halt loop in the stage; returning would leave the test spinning.
void halt() { throw setup_halted{}; }
void far_call(uint32_t) {}
void load_idt(const void*) {}
void load_gdt(const void*) {}

}  // namespace setup_arch
