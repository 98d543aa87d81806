#pragma once
// Privileged operations of the 16-bit setup stage. The image implements them
// with real instructions (arch16.cpp, setup_entry.S); host tests fake them.
#include <stdint.h>

struct bios_registers;

// The assembly routines take their arguments in EAX, EDX, ECX.
#if defined(__i386__)
#define SETUP_REGPARM __attribute__((regparm(3)))
#else
#define SETUP_REGPARM
#endif

extern "C" {
// Loads every register from in, issues INT vector and stores what the BIOS
// left in out (when not 0); the caller's registers and flags are preserved.
SETUP_REGPARM void bios_call(uint8_t vector, const bios_registers* in, bios_registers* out);
// Switches to 32-bit flat protected mode and jumps to entry with ESI = params
// (a linear address); the GDT and IDT must be loaded.
[[noreturn]] SETUP_REGPARM void protected_mode_far_jump(uint32_t entry, uint32_t params);
}

namespace setup_arch {

uint8_t port_in_byte(uint16_t port);
void port_out_byte(uint8_t value, uint16_t port);
void port_out_word(uint16_t value, uint16_t port);

// Segment registers and accesses through FS and GS.
uint16_t get_ds();
uint16_t get_fs();
uint16_t get_gs();
void set_fs(uint16_t seg);
void set_gs(uint16_t seg);
uint8_t rdfs8(uint16_t offset);
uint16_t rdfs16(uint16_t offset);
uint32_t rdfs32(uint16_t offset);
void wrfs8(uint8_t value, uint16_t offset);
void wrfs32(uint32_t value, uint16_t offset);
uint32_t rdgs32(uint16_t offset);

uint16_t stack_pointer();
// Segment offset of the end of the zero-initialised data (the heap's start).
uint32_t data_end();
// Linear address of p, a pointer into the data segment.
uint32_t linear(const void* p);
uint32_t read_eflags();
void write_eflags(uint32_t value);
uint32_t read_cr0();
void write_cr0(uint32_t value);
// FNINIT, then FNSTSW and FNSTCW into words preset to 0xffff.
void fpu_init_and_store(uint16_t* status, uint16_t* control);
void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
void cli();
void pause();  // spin-wait hint (REP NOP, a plain NOP on old CPUs)
void halt();   // one HLT
// Far-calls the loader's routine at seg:off (packed as seg << 16 | off).
void far_call(uint32_t seg_off);
void load_idt(const void* descriptor);
void load_gdt(const void* descriptor);

}  // namespace setup_arch
