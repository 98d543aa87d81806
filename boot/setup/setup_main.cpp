// Main sequence of the 16-bit setup stage and the switch to protected mode.
#include "setup.h"
#include "setup_arch.h"

boot::boot_params setup_params;
setup_port_hook_table setup_port_hooks;
uint32_t setup_serial_base;
uint32_t setup_heap_ptr;
uint32_t setup_heap_end;

namespace {

constexpr uint16_t OLD_CMDLINE_MAGIC = 0xa33f;
constexpr uint16_t OLD_CMDLINE_MAGIC_AT = 0x20, OLD_CMDLINE_OFFSET_AT = 0x22;
constexpr uint32_t OLD_CMDLINE_HIGH_SEG = 0x9000;
constexpr uint16_t STACK_RESERVE = 0x400;
constexpr uint16_t HEAP_END_BIAS = 0x200;

// Flat 32-bit code (0x10) and data (0x18), and the TSS (0x20) that TR must
// name for the hand-over.
struct gdt_entry {
    uint16_t limit_low;
    uint16_t base_low;
    uint8_t base_mid;
    uint8_t access;
    uint8_t flags_limit_high;
    uint8_t base_high;
};
static_assert(sizeof(gdt_entry) == 8);

constexpr gdt_entry descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
    return {static_cast<uint16_t>(limit & 0xffff), static_cast<uint16_t>(base & 0xffff),
            static_cast<uint8_t>(base >> 16), access,
            static_cast<uint8_t>((flags << 4) | ((limit >> 16) & 0xf)), static_cast<uint8_t>(base >> 24)};
}

// Not const: LTR marks the TSS descriptor busy.
[[gnu::aligned(16)]] gdt_entry setup_gdt[5] = {
    {},
    {},
    descriptor(0, 0xfffff, 0x9b, 0xc),
    descriptor(0, 0xfffff, 0x93, 0xc),
    descriptor(4096, 0x67, 0x89, 0x0),
};

struct [[gnu::packed]] pseudo_descriptor {
    uint16_t limit;
    uint32_t base;
};
const pseudo_descriptor null_idt_descriptor = {0, 0};
pseudo_descriptor gdt_pointer;

bool flag_present(const char* word) {
    const uint32_t line = setup_cmdline_address();
    return line != 0 && setup_cmdline_flag(line, word) > 0;
}

}  // namespace

void copy_loaded_header(const boot::setup_header& loaded) {
    setup_memcpy(&setup_params.hdr, &loaded, sizeof loaded);
    if (setup_params.hdr.cmd_line_ptr != 0) return;
    setup_arch::set_fs(setup_arch::get_ds());
    if (setup_arch::rdfs16(OLD_CMDLINE_MAGIC_AT) != OLD_CMDLINE_MAGIC) return;
    const uint16_t off = setup_arch::rdfs16(OLD_CMDLINE_OFFSET_AT);
    const uint32_t seg = off < setup_params.hdr.setup_move_size ? setup_arch::get_ds() : OLD_CMDLINE_HIGH_SEG;
    setup_params.hdr.cmd_line_ptr = (seg << 4) + off;
}

namespace {

void init_heap() {
    if (setup_params.hdr.loadflags & boot::CAN_USE_HEAP) {
        const uint32_t wanted = uint32_t(setup_params.hdr.heap_end_ptr) + HEAP_END_BIAS;
        const uint32_t stack_limit = uint32_t(setup_arch::stack_pointer()) - STACK_RESERVE;
        setup_heap_end = wanted < stack_limit ? wanted : stack_limit;
    } else {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    }
}

void set_bios_mode() {
    bios_registers r;
    bios_registers_init(&r);
    r.eax = 0xec00;
    r.ebx = 2;
    bios_call(0x15, &r, nullptr);
}

void keyboard_init() {
    bios_registers in, out;
    bios_registers_init(&in);
    in.eax = 0x0200;
    bios_call(0x16, &in, &out);
    setup_params.kbd_status = static_cast<uint8_t>(out.eax);
    bios_registers_init(&in);
    in.eax = 0x0305;
    bios_call(0x16, &in, nullptr);
}

void query_ist() {
    if (setup_cpu_record.level < 6) return;
    bios_registers in, out;
    bios_registers_init(&in);
    in.eax = 0xe980;
    in.edx = 0x47534943;
    bios_call(0x15, &in, &out);
    setup_params.ist_info.signature = out.eax;
    setup_params.ist_info.command = out.ebx;
    setup_params.ist_info.event = out.ecx;
    setup_params.ist_info.perf_level = out.edx;
}

}  // namespace

void bios_registers_init(bios_registers* regs) {
    setup_memset(regs, 0, sizeof *regs);
    regs->eflags = EFLAGS_CF;
    regs->ds = regs->es = setup_arch::get_ds();
    regs->fs = setup_arch::get_fs();
    regs->gs = setup_arch::get_gs();
}

void setup_halt() {
    for (;;) setup_arch::halt();
}

void enter_protected_mode() {
    if (setup_params.hdr.realmode_swtch != 0) {
        setup_arch::far_call(setup_params.hdr.realmode_swtch);
    } else {
        setup_arch::cli();
        setup_port_hooks.out_byte(0x80, 0x70);  // NMI off
        port_delay();
    }
    if (!a20_open()) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }
    setup_port_hooks.out_byte(0, 0xf0);
    port_delay();
    setup_port_hooks.out_byte(0, 0xf1);
    port_delay();
    setup_port_hooks.out_byte(0xff, 0xa1);
    port_delay();
    setup_port_hooks.out_byte(0xfb, 0x21);
    port_delay();

    setup_arch::load_idt(&null_idt_descriptor);
    gdt_pointer.limit = sizeof setup_gdt - 1;
    gdt_pointer.base = setup_arch::linear(setup_gdt);
    setup_arch::load_gdt(&gdt_pointer);
    protected_mode_far_jump(setup_params.hdr.code32_start, setup_arch::linear(&setup_params));
}

void setup_main() {
    setup_port_hooks.in_byte = setup_arch::port_in_byte;
    setup_port_hooks.out_byte = setup_arch::port_out_byte;
    setup_port_hooks.out_word = setup_arch::port_out_word;
    setup_heap_ptr = setup_heap_end = setup_arch::data_end();

    copy_loaded_header(hdr);
    setup_console_options();
    if (flag_present("debug")) setup_puts("early console in setup code\n");
    init_heap();

    if (!report_cpu_requirements()) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }
    set_bios_mode();
    probe_memory_map();
    keyboard_init();
    query_ist();
    probe_disks();
    choose_video_mode();
    enter_protected_mode();
}
