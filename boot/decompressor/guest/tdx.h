#pragma once
#include <stdint.h>

#include "arch/cpu.h"

// Guest side of a TDX trust domain: port I/O requested from the host
// through the TDX module, and acceptance of private memory.

namespace boot {

using arch::tdcall_basic;
using arch::tdcall_full_registers;
using arch::tdx_module_args;

// TDCALL leaves.
inline constexpr uint64_t TDG_VP_VMCALL = 0;
inline constexpr uint64_t TDG_MEM_PAGE_ACCEPT = 6;

// Host-call registers: RCX's mask of the registers shared with the host
// (RDX, RBX, RSI, RDI, R8 to R15), R10 = 0 for a standard call, R11 = the
// request.
inline constexpr uint64_t TDVMCALL_SHARED_REGISTERS = 0xffcc;
inline constexpr uint64_t TDVMCALL_STANDARD = 0;
inline constexpr uint64_t TDVMCALL_IO = 30;
inline constexpr uint64_t TDVMCALL_IO_IN = 0;
inline constexpr uint64_t TDVMCALL_IO_OUT = 1;

// Page levels of TDG.MEM.PAGE.ACCEPT, ORed into the page's address.
inline constexpr uint64_t TDX_PAGE_4K = 0;
inline constexpr uint64_t TDX_PAGE_2M = 1;
inline constexpr uint64_t TDX_PAGE_1G = 2;

// CPUID leaf 0x21 names a TDX guest with this in EBX, EDX, ECX.
inline constexpr char TDX_CPUID_SIGNATURE[] = "IntelTDX    ";
[[nodiscard]] bool tdx_cpuid_signature_present();

// Points port_io_hooks at the TDX hooks inside a TDX guest; else nothing.
void tdx_probe();

uint8_t tdx_port_in8(uint16_t port);
void tdx_port_out8(uint8_t value, uint16_t port);
void tdx_port_out16(uint16_t value, uint16_t port);

// Host call (leaf 0) with all registers; returns the host's status (R10).
// Halts when the TDX module refuses the call.
uint64_t tdx_vmcall(tdx_module_args& args);
[[noreturn]] void tdvmcall_failed();

// Accepts [start, end) in the largest pages alignment and length allow;
// true when all of it was accepted.
[[nodiscard]] bool tdx_accept_pages(uint64_t start, uint64_t end);

}  // namespace boot
