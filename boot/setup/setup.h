#pragma once
// The 16-bit setup stage: records, globals and routines shared by its units.
// The logic compiles both for the image (-m16) and for the host tests; the
// privileged operations it needs are in setup_arch.h.
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "x86/registers.h"

// Register image of one BIOS call, in the order bios_call pops it.
struct bios_registers {
    uint32_t edi;
    uint32_t esi;
    uint32_t ebp;
    uint32_t esp_slot;  // neither loaded nor used
    uint32_t ebx;
    uint32_t edx;
    uint32_t ecx;
    uint32_t eax;
    uint16_t gs;
    uint16_t fs;
    uint16_t es;
    uint16_t ds;
    uint32_t eflags;
};
static_assert(sizeof(bios_registers) == 44);
static_assert(offsetof(bios_registers, eax) == 28 && offsetof(bios_registers, gs) == 32 &&
              offsetof(bios_registers, eflags) == 40);

// BIOS service interrupts.
inline constexpr uint8_t BIOS_INT_VIDEO = 0x10;
inline constexpr uint8_t BIOS_INT_DISK = 0x13;
inline constexpr uint8_t BIOS_INT_SYSTEM = 0x15;
inline constexpr uint8_t BIOS_INT_KEYBOARD = 0x16;

// RFLAGS bits in the 32-bit register image.
inline constexpr uint32_t EFLAGS_CF = X86_FLAGS_CF;
inline constexpr uint32_t EFLAGS_ZF = X86_FLAGS_ZF;

// Port access of the stage and of the video step.
struct setup_port_hook_table {
    uint8_t (*in_byte)(uint16_t port);
    void (*out_byte)(uint8_t value, uint16_t port);
    void (*out_word)(uint16_t value, uint16_t port);
};

// The stage's copy of the CPUID cache.
inline constexpr unsigned SETUP_CPU_WORDS = 22;
struct setup_cpu_feature_record {
    uint32_t vendor[3];
    int32_t level;
    int32_t family;
    int32_t model;
    uint32_t flags[SETUP_CPU_WORDS];
    uint8_t loaded;
};

extern "C" boot::setup_header hdr;  // the header as the loader left it (realmode_header.S)
extern boot::boot_params setup_params;
extern setup_port_hook_table setup_port_hooks;
extern uint32_t setup_serial_base;
extern uint32_t setup_heap_ptr;
extern uint32_t setup_heap_end;
extern setup_cpu_feature_record setup_cpu_record;
extern uint32_t missing_feature_words[SETUP_CPU_WORDS];
extern const uint32_t required_feature_words[SETUP_CPU_WORDS];
extern const uint8_t feature_name_table[];
extern boot::boot_e820_entry e820_probe_buffer;

inline constexpr int REQUIRED_CPU_LEVEL = 64;
inline constexpr uint32_t SMAP_SIGNATURE = 0x534d4150;  // "SMAP"
inline constexpr uint32_t CMDLINE_REACH = 0x100000;     // a line at 1 MiB or above is out of reach

extern "C" {
[[noreturn]] void setup_main();
[[noreturn]] void setup_halt();
}

void bios_registers_init(bios_registers* regs);

// Output.
void setup_putchar(int ch);
void setup_puts(const char* s);
int setup_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int setup_sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int setup_vsprintf(char* buf, const char* fmt, __builtin_va_list args);

// Strings.
// The stage's own copies, apart from the host's C library in host tests.
namespace setup16 {
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
size_t strnlen(const char* s, size_t max);
uint32_t parse_unsigned(const char* s, char** end, unsigned base);
}  // namespace setup16
void setup_memcpy(void* dst, const void* src, size_t n);
void setup_memset(void* dst, uint8_t value, size_t n);
void copy_from_segment(void* dst, uint16_t offset, size_t n);
void copy_to_segment(uint16_t offset, const void* src, size_t n);
void port_delay();

// Command line (address 0 or at 1 MiB and above: no line).
uint32_t setup_cmdline_address();
int setup_cmdline_value(uint32_t address, const char* option, char* buf, int size);
int setup_cmdline_flag(uint32_t address, const char* option);

// Steps of the main sequence.
// Copies the loaded header into setup_params, taking the old command-line
// protocol's line when the loader set no cmd_line_ptr.
void copy_loaded_header(const boot::setup_header& loaded);
void setup_console_options();
void setup_serial_setup(uint16_t port, int32_t baud);
[[nodiscard]] bool report_cpu_requirements();
[[nodiscard]] int cpu_requirements_check(int* level, int* required, const uint32_t** missing);
void read_cpu_features();
void probe_memory_map();
void probe_disks();
[[nodiscard]] bool a20_open();
[[nodiscard]] bool a20_check(uint32_t loops);
[[noreturn]] void enter_protected_mode();
// The video mode step (video.cpp).
void choose_video_mode();
