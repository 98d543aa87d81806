#pragma once
// A fake PC for host tests (and fuzzers) of the setup stage: BIOS services, ports, CPUID,
// MSRs and the first MiB (plus the 64 KiB above it) behind the seam of
// setup_arch.h. A HLT throws setup_halted so that a test gets control back.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "setup.h"

struct setup_halted {};

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

struct fake_pc {
    // Teletype output (INT 10h AH=0Eh) is collected here; every other BIOS
    // call goes to bios (which may leave the registers as they came).
    std::string screen;
    std::function<void(uint8_t vector, bios_registers& r)> bios;
    std::vector<std::pair<uint8_t, uint32_t>> bios_calls;  // vector, EAX of each call

    std::function<uint8_t(uint16_t)> in = [](uint16_t) { return uint8_t(0xff); };
    std::function<void(uint16_t, uint8_t)> out;
    std::vector<std::pair<uint16_t, uint8_t>> port_writes;

    bool has_cpuid = true;
    bool ac_toggles = true;
    std::map<uint32_t, cpuid_regs> leaves;
    std::function<void(uint32_t leaf, cpuid_regs&)> cpuid_hook;
    uint16_t fpu_status = 0, fpu_control = 0x37f;
    uint32_t cr0 = 0x10;
    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;

    bool a20 = true;
    std::vector<uint8_t> memory;  // 0x110000 bytes, zeroed by reset_fake_pc
    // Sees every read through FS or GS: segment, offset and width.
    std::function<void(uint16_t seg, uint16_t off, unsigned width)> on_read;
    uint16_t ds = 0x1000, fs = 0, gs = 0;
    uint16_t sp = 0xf000;
    std::pair<uint32_t, uint32_t> far_jump{};  // entry and ESI of the protected-mode jump

    uint32_t linear(uint16_t seg, uint32_t off) const {
        const uint32_t a = uint32_t(seg) * 16 + off;
        return a20 ? a : a & 0xfffff;
    }
};

// The machine the seam talks to; reset by each test's fixture.

fake_pc& pc();
void reset_fake_pc();
// Clears the stage's globals and installs the default port hooks.
void reset_setup_state();
// The host form of a data-segment offset (DS:SI, ES:DI) naming a buffer on
// the stack of the stage's code: the offset holds the address's low 32
// bits. Only from within the bios hook, which runs deeper on that stack.
void* caller_stack_buffer(uint32_t offset);
// A long-mode CPU with every required feature of the given vendor.
void set_cpu(const char* vendor, uint32_t family, uint32_t model, uint32_t edx1, uint32_t ext_edx);
