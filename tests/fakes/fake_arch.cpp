/*
 * Plays the CPU and its I/O ports for host tests: the arch functions read and change one static
 * machine, which the fake functions set up and inspect. Register and MSR writes made through arch
 * are logged in order, while the setup functions change state without logging. Port accesses go to
 * the attached device that claims the port. Instructions that need a hypervisor or a TDX module
 * call a handler set by the test, and throw arch_fault when there is none. Halting throws too,
 * which hands control back to the test.
 */
#include "fake_arch.h"

#include <cstdio>
#include <map>
#include <optional>
#include <utility>

namespace fake {
namespace {

// A range of ports and the device that answers them. The device is borrowed, not owned.
struct port_claim {
    uint16_t base;
    uint16_t count;
    port_device* device;
};

// The initializers are the state after reset_arch(). Empty handlers mean that the matching
// instruction faults, except for cr3_loaded, which is optional.
struct machine {
    std::map<std::pair<uint32_t, uint32_t>, arch::cpuid_result> cpuid_exact;
    std::map<uint32_t, arch::cpuid_result> cpuid_leaf;
    std::map<uint32_t, uint64_t> msrs;
    uint64_t cr0 = 0x80000011;
    uint64_t cr2 = 0;
    uint64_t cr3 = 0;
    uint64_t cr4 = 0x20;
    uint64_t xcr0 = 1;
    uint64_t rflags = 0x2;
    bool has_cpuid = true;
    std::vector<reg_write> writes;
    // Scripted RDRAND results in order; an empty optional is an attempt that fails. rdrand_next is
    // the next one to hand out.
    std::vector<std::optional<uint64_t>> rdrand;
    size_t rdrand_next = 0;
    unsigned rdrand_attempts = 0;
    uint64_t tsc = 0;
    uint64_t tsc_step = 1;
    arch::desc_ptr idtr{0, 0};
    unsigned halts = 0;
    std::vector<port_claim> claims;
    std::vector<port_write> unclaimed_writes;
    std::function<void(arch::svsm_regs*)> vmgexit;
    uint64_t stop_sp = 0;
    std::function<uint32_t(uint64_t, uint64_t, uint64_t)> rmpadjust;
    std::function<arch::pvalidate_result(uint64_t, uint64_t, bool)> pvalidate;
    std::function<uint64_t(uint64_t, arch::tdx_module_args&)> tdcall;
    std::function<void(uint64_t)> cr3_loaded;
    uint64_t string_copied = 0;
};

machine& m() {
    static machine state;
    return state;
}

// Returns a reference, so reading and setting share one switch. A register the machine does not
// model, such as CR1, throws.
uint64_t& cr_slot(unsigned n) {
    switch (n) {
        case 0: return m().cr0;
        case 2: return m().cr2;
        case 3: return m().cr3;
        case 4: return m().cr4;
    }
    throw std::logic_error("no control register CR" + std::to_string(n));
}

// The path of the arch writes. The value is stored and logged before the CR3 handler runs, so the
// handler already sees the new state.
void write_cr(unsigned n, uint64_t value) {
    cr_slot(n) = value;
    m().writes.push_back({reg_kind::cr, n, value});
    if (n == 3 && m().cr3_loaded) m().cr3_loaded(value);
}

// A claim with base 0x3f8 and count 8 covers 0x3f8 to 0x3ff. The pointer is good only until the
// claims change.
const port_claim* claim_of(uint16_t port) {
    for (const auto& c : m().claims)
        if (port >= c.base && port - c.base < c.count) return &c;
    return nullptr;
}

uint32_t dispatch_read(uint16_t port, unsigned width) {
    if (const port_claim* c = claim_of(port)) return c->device->read(port - c->base, width);
    // An unclaimed port reads as all ones: 0xff for one byte, 0xffff for two. Width 4 is handled
    // apart because shifting a 32-bit value by 32 is undefined.
    return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
}

// Devices get an offset from their base, but an unclaimed write is recorded with the full port
// number.
void dispatch_write(uint16_t port, unsigned width, uint32_t value) {
    if (const port_claim* c = claim_of(port))
        c->device->write(port - c->base, width, value);
    else
        m().unclaimed_writes.push_back({port, width, value});
}

}  // namespace

// This also drops handlers and port claims, so a test must attach its devices again afterwards.
void reset_arch() { m() = machine{}; }

void set_cpuid(uint32_t leaf, uint32_t subleaf, arch::cpuid_result value) { m().cpuid_exact[{leaf, subleaf}] = value; }

void set_cpuid_leaf(uint32_t leaf, arch::cpuid_result value) { m().cpuid_leaf[leaf] = value; }

void set_cpuid_present(bool present) { m().has_cpuid = present; }

void set_msr(uint32_t msr, uint64_t value) { m().msrs[msr] = value; }

// Throws for an MSR that was neither set nor written, instead of making up a zero that could hide
// a stray read.
uint64_t msr(uint32_t msr) {
    auto it = m().msrs.find(msr);
    if (it == m().msrs.end()) {
        char text[64];
        std::snprintf(text, sizeof text, "read of undeclared MSR 0x%x", msr);
        throw arch_fault(text);
    }
    return it->second;
}

bool msr_is_set(uint32_t msr) { return m().msrs.count(msr) != 0; }

// Bypasses write_cr(), so setup neither shows in register_writes() nor triggers the CR3 handler.
void set_cr(unsigned n, uint64_t value) { cr_slot(n) = value; }

uint64_t cr(unsigned n) { return cr_slot(n); }

void set_flags(uint64_t value) { m().rflags = value; }
void set_xcr0(uint64_t value) { m().xcr0 = value; }

uint64_t flags() { return m().rflags; }

const std::vector<reg_write>& register_writes() { return m().writes; }

void push_rdrand(uint64_t value) { m().rdrand.emplace_back(value); }

void push_rdrand_failure() { m().rdrand.emplace_back(std::nullopt); }

unsigned rdrand_attempts() { return m().rdrand_attempts; }

void set_tsc(uint64_t value, uint64_t step) {
    m().tsc = value;
    m().tsc_step = step;
}

arch::desc_ptr idt() { return m().idtr; }

unsigned halt_count() { return m().halts; }
uint64_t string_copied_bytes() { return m().string_copied; }

void attach_device(uint16_t base, uint16_t count, port_device& device) {
    // The sum is computed as int and cannot wrap at 16 bits: base 0xfff8 with count 8 just fits,
    // count 9 is refused.
    if (count == 0 || base + count > 0x10000u) throw std::logic_error("bad port range");
    // Ranges are half-open, so 4 ports at 0x60 and a claim starting at 0x64 may sit side by side.
    for (const auto& c : m().claims)
        if (base < c.base + c.count && c.base < base + count) throw std::logic_error("port range already claimed");
    // Only the address is kept; the device must outlive its claim, which lasts until reset_arch().
    m().claims.push_back({base, count, &device});
}

const std::vector<port_write>& unclaimed_port_writes() { return m().unclaimed_writes; }

uint64_t stopped_on_stack() { return m().stop_sp; }

void set_cr3_load_handler(std::function<void(uint64_t)> handler) { m().cr3_loaded = std::move(handler); }

void set_vmgexit_handler(std::function<void(arch::svsm_regs*)> handler) { m().vmgexit = std::move(handler); }

void set_rmpadjust_handler(std::function<uint32_t(uint64_t, uint64_t, uint64_t)> handler) {
    m().rmpadjust = std::move(handler);
}

void set_pvalidate_handler(std::function<arch::pvalidate_result(uint64_t, uint64_t, bool)> handler) {
    m().pvalidate = std::move(handler);
}

void set_tdcall_handler(std::function<uint64_t(uint64_t, arch::tdx_module_args&)> handler) {
    m().tdcall = std::move(handler);
}

}  // namespace fake

// The head code's scratch word of the encryption-bit check.
extern "C" uint64_t encryption_probe_word;
uint64_t encryption_probe_word = 0;

// The arch layer, answered from the fake machine.
namespace arch {

using fake::m;

cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
    if (!m().has_cpuid) throw fake::arch_fault("CPUID on a CPU without it");
    // An exact leaf and subleaf match wins over a value set for the whole leaf. A leaf with
    // neither reads as zeros.
    if (auto it = m().cpuid_exact.find({leaf, subleaf}); it != m().cpuid_exact.end()) return it->second;
    if (auto it = m().cpuid_leaf.find(leaf); it != m().cpuid_leaf.end()) return it->second;
    return {0, 0, 0, 0};
}

uint64_t read_msr(uint32_t msr) { return fake::msr(msr); }

void write_msr(uint32_t msr, uint64_t value) {
    // Writing also declares the MSR, so a later read succeeds even if the test never set it.
    m().msrs[msr] = value;
    m().writes.push_back({fake::reg_kind::msr, msr, value});
}

uint64_t read_cr0() { return m().cr0; }
void write_cr0(uint64_t value) { fake::write_cr(0, value); }
uint64_t read_cr2() { return m().cr2; }
uint64_t read_cr3() { return m().cr3; }
void write_cr3(uint64_t value) { fake::write_cr(3, value); }
uint64_t read_cr4() { return m().cr4; }
void write_cr4(uint64_t value) { fake::write_cr(4, value); }
uint64_t xgetbv(uint32_t index) {
    // XGETBV needs CR4.OSXSAVE, bit 18, and only XCR0 is modelled.
    if (index != 0 || !(m().cr4 & (1u << 18))) throw fake::arch_fault("xgetbv");
    return m().xcr0;
}

uint64_t read_flags() { return m().rflags; }
// Without CPUID the ID bit keeps its old value, so code that toggles it to detect CPUID sees no
// change.
void write_flags(uint64_t value) {
    // x86::FLAGS_ID sticks only where CPUID exists.
    m().rflags = m().has_cpuid ? value : (value & ~x86::FLAGS_ID) | (m().rflags & x86::FLAGS_ID);
}
void cli() { m().rflags &= ~x86::FLAGS_IF; }
void sti() { m().rflags |= x86::FLAGS_IF; }

bool rdrand64(uint64_t* value) {
    // Counted before the outcome is known, so failed attempts are included.
    ++m().rdrand_attempts;
    // A used-up script keeps failing, and *value stays untouched on every failure.
    if (m().rdrand_next >= m().rdrand.size()) return false;
    const auto& next = m().rdrand[m().rdrand_next++];
    if (!next) return false;
    *value = *next;
    return true;
}

uint64_t rdtsc() {
    // The read returns the time before the step: after set_tsc(100, 5) successive reads give 100,
    // 105, 110. A step of 0 freezes the clock.
    uint64_t now = m().tsc;
    m().tsc += m().tsc_step;
    return now;
}

void lidt(const desc_ptr& descriptor) { m().idtr = descriptor; }
desc_ptr sidt() { return m().idtr; }

void pause() {}

void copy_string_bytes(void* dst, const void* src, uint64_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    // Copies upwards one byte at a time, as REP MOVSB does with the direction flag clear. With
    // overlapping buffers the order matters, so memcpy or memmove is no substitute.
    for (uint64_t i = 0; i < n; ++i) d[i] = s[i];
    m().string_copied += n;
}

void hlt() {
    ++m().halts;
    // The exception stands for never returning: callers do not expect code after a halt to run.
    // The count is raised first so that it survives the unwinding.
    throw fake::halted{};
}

void stop_on_stack(uint64_t sp) {
    // Stored before the throw, so stopped_on_stack() can report it once the exception is caught.
    m().stop_sp = sp;
    ++m().halts;
    throw fake::halted{};
}

void vmgexit() {
    if (!m().vmgexit) throw fake::arch_fault("VMGEXIT without a hypervisor");
    // The null pointer tells the handler that this was the plain form, without SVSM registers.
    m().vmgexit(nullptr);
}

void vmgexit_svsm(svsm_regs* regs) {
    if (!m().vmgexit) throw fake::arch_fault("VMGEXIT without a hypervisor");
    m().vmgexit(regs);
}

uint32_t rmpadjust(uint64_t vaddr, uint64_t page_size, uint64_t attrs) {
    if (!m().rmpadjust) throw fake::arch_fault("RMPADJUST outside an SNP guest");
    return m().rmpadjust(vaddr, page_size, attrs);
}

pvalidate_result pvalidate(uint64_t vaddr, uint64_t page_size, bool validate) {
    if (!m().pvalidate) throw fake::arch_fault("PVALIDATE outside an SNP guest");
    return m().pvalidate(vaddr, page_size, validate);
}

// The cast drops anything a device returns above the access width.
uint8_t inb(uint16_t port) { return static_cast<uint8_t>(fake::dispatch_read(port, 1)); }
uint16_t inw(uint16_t port) { return static_cast<uint16_t>(fake::dispatch_read(port, 2)); }
uint32_t inl(uint16_t port) { return fake::dispatch_read(port, 4); }
void outb(uint16_t port, uint8_t value) { fake::dispatch_write(port, 1, value); }
void outw(uint16_t port, uint16_t value) { fake::dispatch_write(port, 2, value); }
void outl(uint16_t port, uint32_t value) { fake::dispatch_write(port, 4, value); }

namespace {

// The registers that the light forms load: RCX, RDX, R8 to R11.
tdx_module_args light_registers(const tdx_module_args& args) {
    // Registers outside this set stay zero, so a handler cannot see values that the light forms do
    // not pass.
    tdx_module_args r{};
    r.rcx = args.rcx;
    r.rdx = args.rdx;
    r.r8 = args.r8;
    r.r9 = args.r9;
    r.r10 = args.r10;
    r.r11 = args.r11;
    return r;
}

// The handler gets the registers by reference and writes its outputs into them; each caller
// decides which of them survive.
uint64_t tdcall(uint64_t leaf, tdx_module_args& regs) {
    if (!fake::m().tdcall) throw fake::arch_fault("TDCALL outside a TDX guest");
    return fake::m().tdcall(leaf, regs);
}

}  // namespace

uint64_t tdcall_basic(uint64_t leaf, const tdx_module_args& args) {
    // Works on a copy, so the handler's outputs are discarded and only the status comes back.
    tdx_module_args regs = light_registers(args);
    return tdcall(leaf, regs);
}

uint64_t tdcall_with_outputs(uint64_t leaf, tdx_module_args& args) {
    tdx_module_args regs = light_registers(args);
    uint64_t status = tdcall(leaf, regs);
    // Takes back just the six light registers. If a handler also changed R12, that change is
    // dropped here, and the lines below restore the caller's own values.
    tdx_module_args out = light_registers(regs);
    out.r12 = args.r12;
    out.r13 = args.r13;
    out.r14 = args.r14;
    out.r15 = args.r15;
    out.rbx = args.rbx;
    out.rdi = args.rdi;
    out.rsi = args.rsi;
    args = out;
    return status;
}

// No filtering in this form: the handler sees the caller's whole structure and can change any
// field of it.
uint64_t tdcall_full_registers(uint64_t leaf, tdx_module_args& args) { return tdcall(leaf, args); }

}  // namespace arch
