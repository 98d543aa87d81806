// Main sequence of the 16-bit setup stage and the switch to protected mode.
#include "boot/gdt.h"
#include "setup.h"
#include "setup_arch.h"

// Runs the 16-bit stage from entry to the jump into 32-bit code. setup_main copies the loader's
// header into setup_params, and the following steps read their settings from that copy and write
// what the BIOS reports back into it. enter_protected_mode then hands its linear address to the
// kernel entry. The port hooks must be filled before anything calls port_delay, and each BIOS
// query has to come before the switch, since the BIOS is not called after it.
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
// Added back to heap_end_ptr, which the loader gives 0x200 short of the real end.
constexpr uint16_t HEAP_END_BIAS = 0x200;

// INT 15h services.
constexpr uint32_t BIOS_SET_TARGET_MODE = 0xec00;  // BL: the operating mode to be used
constexpr uint32_t BIOS_TARGET_LONG_MODE = 2;
constexpr uint32_t BIOS_IST_QUERY = 0xe980;
constexpr uint32_t BIOS_IST_SIGNATURE = 0x47534943;  // "GSIC"
// INT 16h services.
constexpr uint32_t KEYBOARD_READ_SHIFT_FLAGS = 0x0200;
constexpr uint32_t KEYBOARD_SET_REPEAT_RATE = 0x0305;  // BX 0: the fastest rate, the shortest delay

// Ports of the switch to protected mode.
constexpr uint16_t CMOS_INDEX_PORT = 0x70;
constexpr uint8_t CMOS_NMI_DISABLE = 0x80;
constexpr uint16_t COPROCESSOR_CLEAR_BUSY_PORT = 0xf0;
constexpr uint16_t COPROCESSOR_RESET_PORT = 0xf1;
constexpr uint16_t PIC_MASTER_DATA = 0x21;  // interrupt mask registers
constexpr uint16_t PIC_SLAVE_DATA = 0xa1;
constexpr uint8_t PIC_MASK_ALL = 0xff;
constexpr uint8_t PIC_MASK_ALL_BUT_CASCADE = 0xfb;  // IRQ2 stays open for the slave

// Flat 32-bit code and data, and the TSS that TR must name for the
// hand-over, at the selectors of boot/gdt.h.
struct gdt_entry {
    uint16_t limit_low;
    uint16_t base_low;
    uint8_t base_mid;
    uint8_t access;
    uint8_t flags_limit_high;
    uint8_t base_high;
};
static_assert(sizeof(gdt_entry) == 8);

// Splits base and limit over the scattered descriptor fields. A limit of 0xfffff with flags 0xc
// gives limit_low 0xffff and flags_limit_high 0xcf.
constexpr gdt_entry descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
    return {static_cast<uint16_t>(limit & 0xffff),
            static_cast<uint16_t>(base & 0xffff),
            static_cast<uint8_t>(base >> 16),
            access,
            static_cast<uint8_t>((flags << 4) | ((limit >> 16) & 0xf)),
            static_cast<uint8_t>(base >> 24)};
}

// Not const: LTR marks the TSS descriptor busy.
constexpr uint32_t TSS_BASE = 4096;
constexpr uint32_t TSS_LIMIT = 0x67;  // a 32-bit TSS without I/O bitmap
// Indexed by selector / 8, so the order of entries must follow the selectors in boot/gdt.h. The
// first two slots stay empty; slot 0 is the null descriptor the CPU requires.
[[gnu::aligned(16)]] gdt_entry setup_gdt[boot::SETUP_SEL_TSS / 8 + 1] = {
    {},
    {},
    descriptor(0, x86::DESC_LIMIT_MAX, x86::DESC_ACCESS_CODE | x86::DESC_ACCESSED, x86::DESC_FLAGS_FLAT_32),
    descriptor(0, x86::DESC_LIMIT_MAX, x86::DESC_ACCESS_DATA | x86::DESC_ACCESSED, x86::DESC_FLAGS_FLAT_32),
    descriptor(TSS_BASE, TSS_LIMIT, x86::DESC_ACCESS_TSS, 0),
};
static_assert(boot::SETUP_SEL_CODE / 8 == 2 && boot::SETUP_SEL_DATA / 8 == 3);

// Packed because LIDT and LGDT read the base directly after the 2-byte limit; natural alignment
// would move it to offset 4.
struct [[gnu::packed]] pseudo_descriptor {
    uint16_t limit;
    uint32_t base;
};
// With limit 0 no gate can be fetched, so an interrupt or exception taken after this is loaded
// resets the machine.
const pseudo_descriptor null_idt_descriptor = {0, 0};
pseudo_descriptor gdt_pointer;

bool flag_present(const char* word) {
    const uint32_t line = setup_cmdline_address();
    return line != 0 && setup_cmdline_flag(line, word) > 0;
}

}  // namespace

// A nonzero cmd_line_ptr wins. Otherwise the old protocol's magic and offset are read from the
// data segment, and without the magic the pointer stays 0, meaning no line.
void copy_loaded_header(const boot::setup_header& loaded) {
    setup_memcpy(&setup_params.hdr, &loaded, sizeof loaded);
    if (setup_params.hdr.cmd_line_ptr != 0) return;
    setup_arch::set_fs(setup_arch::get_ds());
    if (setup_arch::rdfs16(OLD_CMDLINE_MAGIC_AT) != OLD_CMDLINE_MAGIC) return;
    const uint16_t off = setup_arch::rdfs16(OLD_CMDLINE_OFFSET_AT);
    // An offset inside the moved setup area is relative to DS, a larger one to segment 0x9000.
    // With setup_move_size 0x4000, offset 0x8000 gives 0x90000 + 0x8000 = 0x98000.
    const uint32_t seg = off < setup_params.hdr.setup_move_size ? setup_arch::get_ds() : OLD_CMDLINE_HIGH_SEG;
    setup_params.hdr.cmd_line_ptr = (seg << 4) + off;
}

namespace {

// Without CAN_USE_HEAP the end stays equal to the start, so the heap has no free bytes and its
// users must cope with that.
void init_heap() {
    if (setup_params.hdr.loadflags & boot::CAN_USE_HEAP) {
        const uint32_t wanted = uint32_t(setup_params.hdr.heap_end_ptr) + HEAP_END_BIAS;
        // The heap may not come closer than 0x400 bytes to the current stack pointer. With SP
        // 0xfff0 the cap is 0xfbf0, so a heap_end_ptr of 0xde00 still yields its full 0xe000.
        const uint32_t stack_limit = uint32_t(setup_arch::stack_pointer()) - STACK_RESERVE;
        setup_heap_end = wanted < stack_limit ? wanted : stack_limit;
    } else {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    }
}

void set_bios_mode() {
    bios_registers r;
    bios_registers_init(&r);
    r.eax = BIOS_SET_TARGET_MODE;
    r.ebx = BIOS_TARGET_LONG_MODE;
    bios_call(BIOS_INT_SYSTEM, &r, nullptr);
}

void keyboard_init() {
    bios_registers in, out;
    bios_registers_init(&in);
    in.eax = KEYBOARD_READ_SHIFT_FLAGS;
    bios_call(BIOS_INT_KEYBOARD, &in, &out);
    setup_params.kbd_status = static_cast<uint8_t>(out.eax);
    // Clears EBX as well, which this service reads as the repeat rate and delay.
    bios_registers_init(&in);
    in.eax = KEYBOARD_SET_REPEAT_RATE;
    bios_call(BIOS_INT_KEYBOARD, &in, nullptr);
}

void query_ist() {
    // Needs setup_cpu_record filled beforehand; below level 6 ist_info is left untouched.
    if (setup_cpu_record.level < 6) return;
    bios_registers in, out;
    bios_registers_init(&in);
    in.eax = BIOS_IST_QUERY;
    in.edx = BIOS_IST_SIGNATURE;
    bios_call(BIOS_INT_SYSTEM, &in, &out);
    setup_params.ist_info.signature = out.eax;
    setup_params.ist_info.command = out.ebx;
    setup_params.ist_info.event = out.ecx;
    setup_params.ist_info.perf_level = out.edx;
}

}  // namespace

void bios_registers_init(bios_registers* regs) {
    setup_memset(regs, 0, sizeof *regs);
    // Carry starts set, so a BIOS that ignores a service and returns the flags unchanged looks
    // like a failure to callers that test it.
    regs->eflags = EFLAGS_CF;
    regs->ds = regs->es = setup_arch::get_ds();
    regs->fs = setup_arch::get_fs();
    regs->gs = setup_arch::get_gs();
}

void setup_halt() {
    // HLT ends at the next interrupt, hence the loop.
    for (;;) setup_arch::halt();
}

void enter_protected_mode() {
    // A loader hook replaces the default masking, so it takes over the job of disabling interrupts
    // and NMI.
    if (setup_params.hdr.realmode_swtch != 0) {
        setup_arch::far_call(setup_params.hdr.realmode_swtch);
    } else {
        setup_arch::cli();
        setup_port_hooks.out_byte(CMOS_NMI_DISABLE, CMOS_INDEX_PORT);
        port_delay();
    }
    // With A20 closed, address bit 20 reads as 0 and 1 MiB aliases address 0, so 32-bit code must
    // not start before it opens.
    if (!a20_open()) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }
    setup_port_hooks.out_byte(0, COPROCESSOR_CLEAR_BUSY_PORT);
    port_delay();
    setup_port_hooks.out_byte(0, COPROCESSOR_RESET_PORT);
    port_delay();
    setup_port_hooks.out_byte(PIC_MASK_ALL, PIC_SLAVE_DATA);
    port_delay();
    setup_port_hooks.out_byte(PIC_MASK_ALL_BUT_CASCADE, PIC_MASTER_DATA);
    port_delay();

    setup_arch::load_idt(&null_idt_descriptor);
    // The limit is the offset of the last valid byte, hence the minus 1.
    gdt_pointer.limit = sizeof setup_gdt - 1;
    // LGDT wants a linear address, not a segment offset: DS 0x9000 with offset 0x3000 becomes
    // 0x93000.
    gdt_pointer.base = setup_arch::linear(setup_gdt);
    setup_arch::load_gdt(&gdt_pointer);
    protected_mode_far_jump(setup_params.hdr.code32_start, setup_arch::linear(&setup_params));
}

void setup_main() {
    setup_port_hooks.in_byte = setup_arch::port_in_byte;
    setup_port_hooks.out_byte = setup_arch::port_out_byte;
    setup_port_hooks.out_word = setup_arch::port_out_word;
    // Start and end are equal until init_heap raises the end.
    setup_heap_ptr = setup_heap_end = setup_arch::data_end();

    copy_loaded_header(hdr);
    setup_console_options();
    if (flag_present("debug")) setup_puts("early console in setup code\n");
    init_heap();

    // Checked before the remaining BIOS probes; an unsuitable CPU stops here while the message can
    // still be printed.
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
