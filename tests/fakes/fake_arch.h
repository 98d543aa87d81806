#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/cpu.h"
#include "arch/io.h"

// Host stand-in for the privileged operations of arch/cpu.h and arch/io.h.
// Tests program the machine state here; the boot logic reaches it through
// the arch functions. reset_arch() restores the defaults below.
namespace fake {

// Thrown by arch::hlt(). Host builds have exceptions, so a logic
// `for (;;) arch::hlt();` ends by unwinding into the test, which catches
// this (EXPECT_THROW(..., fake::halted)). Code on that path must not be
// noexcept.
struct halted {};

// What the real CPU would answer with a fault (#GP), such as reading an
// MSR that the test did not declare.
struct arch_fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void reset_arch();

// CPUID. An entry for (leaf, subleaf) wins over a leaf-wide entry, which
// answers every subleaf; anything unset answers zeros.
void set_cpuid(uint32_t leaf, uint32_t subleaf, arch::cpuid_result value);
void set_cpuid_leaf(uint32_t leaf, arch::cpuid_result value);
// A CPU without CPUID (default: with): RFLAGS.ID cannot be changed and
// CPUID faults (#UD).
void set_cpuid_present(bool present);

// MSRs and control registers. Reading an MSR that was neither set nor
// written raises arch_fault. Defaults: CR0 = PG|ET|PE (0x80000011),
// CR4 = PAE (0x20), CR2 = CR3 = 0, RFLAGS = 0x2 (interrupts off).
enum class reg_kind { msr, cr };
struct reg_write {
    reg_kind kind;
    uint32_t index;  // MSR number, or control-register number
    uint64_t value;
    bool operator==(const reg_write&) const = default;
};
void set_msr(uint32_t msr, uint64_t value);
[[nodiscard]] uint64_t msr(uint32_t msr);  // raises arch_fault when unset
[[nodiscard]] bool msr_is_set(uint32_t msr);
void set_cr(unsigned n, uint64_t value);  // n = 0, 2, 3 or 4
[[nodiscard]] uint64_t cr(unsigned n);
void set_flags(uint64_t value);
// XCR0 as arch::xgetbv(0) reads it (default 1); XGETBV faults unless
// CR4.OSXSAVE is set.
void set_xcr0(uint64_t value);
[[nodiscard]] uint64_t flags();
// Every write through arch::write_msr and arch::write_crN, in order.
[[nodiscard]] const std::vector<reg_write>& register_writes();

// The x87 as x87_init_and_store sees it: the status and control words it
// stores after FNINIT, or nothing (no x87: the caller's words stay).
// Default: no x87. FNINIT faults while CR0.EM or CR0.TS is set.
struct x87_words {
    uint16_t status;
    uint16_t control;
};
void set_x87(std::optional<x87_words> words);
[[nodiscard]] unsigned x87_probes();  // calls since set_x87

// RDRAND: each arch::rdrand64 call takes the next entry; an exhausted
// sequence fails like a drained generator.
void push_rdrand(uint64_t value);
void push_rdrand_failure();
[[nodiscard]] unsigned rdrand_attempts();

// TSC: arch::rdtsc returns the current value, then adds the step
// (default start 0, step 1).
void set_tsc(uint64_t value, uint64_t step = 1);

// IDTR as loaded by arch::lidt (default {0, 0}).
[[nodiscard]] arch::desc_ptr idt();

[[nodiscard]] unsigned halt_count();

// Bytes copied through arch::copy_string_bytes (REP MOVSB) since the reset.
[[nodiscard]] uint64_t string_copied_bytes();

// The stack pointer given to the last arch::stop_on_stack (0 = none); the
// stop itself throws halted.
[[nodiscard]] uint64_t stopped_on_stack();

// Called with the new value after every CR3 load, so that a test can make
// memory read as the loaded tables would show it (for example a word that
// tables with the wrong encryption bit show as ciphertext).
void set_cr3_load_handler(std::function<void(uint64_t)> handler);

// VMGEXIT and RMPADJUST reach the handlers a test installs (a fake
// hypervisor); without one they fault as on a machine without SEV. The
// VMGEXIT handler gets the SVSM call registers, or null for a plain exit.
void set_vmgexit_handler(std::function<void(arch::svsm_regs*)> handler);
void set_rmpadjust_handler(std::function<uint32_t(uint64_t, uint64_t, uint64_t)> handler);
// PVALIDATE reaches this handler (vaddr, page size, validate); without one
// it faults as outside an SNP guest.
void set_pvalidate_handler(std::function<arch::pvalidate_result(uint64_t, uint64_t, bool)> handler);

// TDCALL reaches the handler a test installs (a fake TDX module) with the
// leaf and the registers the call form passes (the others read 0); what the
// handler leaves in them comes back as far as the form writes back, and its
// result is RAX. Without a handler TDCALL faults as outside a TDX guest.
void set_tdcall_handler(std::function<uint64_t(uint64_t leaf, arch::tdx_module_args& regs)> handler);

// Port I/O. A device claims [base, base + count); accesses there reach it
// with the offset from base. Other ports read as all ones; writes to them
// are logged.
class port_device {
public:
    virtual ~port_device() = default;
    // width is 1, 2 or 4 bytes.
    virtual uint32_t read(uint16_t offset, unsigned width) = 0;
    virtual void write(uint16_t offset, unsigned width, uint32_t value) = 0;
};
// The device is not owned and stays attached until reset_arch().
// Overlapping claims raise std::logic_error.
void attach_device(uint16_t base, uint16_t count, port_device& device);

struct port_write {
    uint16_t port;
    unsigned width;
    uint32_t value;
    bool operator==(const port_write&) const = default;
};
[[nodiscard]] const std::vector<port_write>& unclaimed_port_writes();

}  // namespace fake
