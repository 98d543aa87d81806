// Privileged operations of the setup stage in the image (16-bit real mode).
#include <stddef.h>
#include <stdint.h>

#include "setup_arch.h"

namespace setup_arch {

// Wraps the instructions C++ cannot express: port access, segment, flag and control registers,
// MSRs, CPUID and descriptor tables. Memory outside DS takes two steps: set_fs or set_gs loads a
// segment, then the rdfs, wrfs and rdgs32 helpers take a 16-bit offset within it. The segment
// stays loaded until it is set again, so a caller that borrows FS or GS has to save and restore
// it. Byte-wise memset and memcpy complete the set.
uint8_t port_in_byte(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void port_out_byte(uint8_t value, uint16_t port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void port_out_word(uint16_t value, uint16_t port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

uint16_t get_ds() {
    uint16_t s;
    asm volatile("movw %%ds, %0" : "=rm"(s));
    return s;
}
uint16_t get_fs() {
    uint16_t s;
    asm volatile("movw %%fs, %0" : "=rm"(s));
    return s;
}
uint16_t get_gs() {
    uint16_t s;
    asm volatile("movw %%gs, %0" : "=rm"(s));
    return s;
}
// The memory clobber stops the compiler from carrying cached memory values across the segment
// change.
void set_fs(uint16_t seg) { asm volatile("movw %0, %%fs" : : "rm"(seg) : "memory"); }
void set_gs(uint16_t seg) { asm volatile("movw %0, %%gs" : : "rm"(seg) : "memory"); }

// The offset is cast to a pointer only to form the address operand; the %fs prefix selects the
// segment, so the object at that offset in DS is not read.
uint8_t rdfs8(uint16_t offset) {
    uint8_t v;
    asm volatile("movb %%fs:%1, %0" : "=q"(v) : "m"(*reinterpret_cast<uint8_t*>(size_t(offset))));
    return v;
}
uint16_t rdfs16(uint16_t offset) {
    uint16_t v;
    asm volatile("movw %%fs:%1, %0" : "=r"(v) : "m"(*reinterpret_cast<uint16_t*>(size_t(offset))));
    return v;
}
uint32_t rdfs32(uint16_t offset) {
    uint32_t v;
    asm volatile("movl %%fs:%1, %0" : "=r"(v) : "m"(*reinterpret_cast<uint32_t*>(size_t(offset))));
    return v;
}
void wrfs8(uint8_t value, uint16_t offset) {
    asm volatile("movb %1, %%fs:%0" : "+m"(*reinterpret_cast<uint8_t*>(size_t(offset))) : "qi"(value));
}
void wrfs32(uint32_t value, uint16_t offset) {
    asm volatile("movl %1, %%fs:%0" : "+m"(*reinterpret_cast<uint32_t*>(size_t(offset))) : "ri"(value));
}
uint32_t rdgs32(uint16_t offset) {
    uint32_t v;
    asm volatile("movl %%gs:%1, %0" : "=r"(v) : "m"(*reinterpret_cast<uint32_t*>(size_t(offset))));
    return v;
}

uint16_t stack_pointer() {
    uint16_t sp;
    asm volatile("movw %%sp, %0" : "=rm"(sp));
    return sp;
}
extern "C" char setup_bss_end[];
// The symbol's address is the value wanted, not its contents. It is an offset within DS; linear()
// adds the segment base.
uint32_t data_end() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(setup_bss_end)); }
// With DS 0x9000 and offset 0x1234 this gives 0x90000 + 0x1234 = 0x91234.
uint32_t linear(const void* p) {
    return (uint32_t(get_ds()) << 4) + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

uint32_t read_eflags() {
    uint32_t f;
    asm volatile("pushfl; popl %0" : "=r"(f));
    return f;
}
void write_eflags(uint32_t value) { asm volatile("pushl %0; popfl" : : "ri"(value) : "memory", "cc"); }
uint32_t read_cr0() {
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}
void write_cr0(uint32_t value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }

void fpu_init_and_store(uint16_t* status, uint16_t* control) {
    // Without an FPU the store instructions leave memory alone, so the preset 0xffff survives and
    // tells the caller none answered.
    uint16_t st = 0xffff, cw = 0xffff;
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(st), "+m"(cw));
    *status = st;
    *control = cw;
}

void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    // The subleaf goes in ECX, which leaves such as 7 read as a second selector.
    asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(leaf), "2"(subleaf));
}
uint64_t rdmsr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return uint64_t(hi) << 32 | lo;
}
void wrmsr(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}
void cli() { asm volatile("cli" : : : "memory"); }
void pause() { asm volatile("rep; nop"); }
void halt() { asm volatile("hlt" : : : "memory"); }

// The low 16 bits are the offset and the high 16 the segment, the order lcallw reads from memory:
// 0x12345678 calls 1234:5678.
void far_call(uint32_t seg_off) {
    // The loader's routine may change any register but the segment ones.
    asm volatile("lcallw *%0" : : "m"(seg_off) : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}
void load_idt(const void* descriptor) { asm volatile("lidtl %0" : : "m"(*static_cast<const uint8_t*>(descriptor))); }
void load_gdt(const void* descriptor) { asm volatile("lgdtl %0" : : "m"(*static_cast<const uint8_t*>(descriptor))); }

}  // namespace setup_arch

// The compiler may emit these for copies and clears of records.
extern "C" void* memset(void* dst, int value, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(value);
    return dst;
}
// Copies upwards, so the ranges must not overlap with dst above src.
extern "C" void* memcpy(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
    return dst;
}
