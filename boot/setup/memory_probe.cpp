// Memory-size services of the BIOS: E820h, E801h and 88h, all tried.
#include "setup.h"
#include "setup_arch.h"

// Asks the BIOS for memory sizes through three services and stores each answer in its own
// setup_params field, so one failing does not disturb the others. No choice between them is made
// here.
boot::boot_e820_entry e820_probe_buffer;

namespace {

void probe_e820() {
    bios_registers in, out;
    bios_registers_init(&in);
    in.eax = 0xe820;
    in.ecx = sizeof(boot::boot_e820_entry);
    in.edx = SMAP_SIGNATURE;
    in.edi = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&e820_probe_buffer));
    in.ebx = 0;
    unsigned count = 0;
    do {
        bios_call(BIOS_INT_SYSTEM, &in, &out);
        // EBX is the BIOS's continuation value: it must be handed back unchanged, and zero marks
        // the last entry.
        in.ebx = out.ebx;
        if (out.eflags & EFLAGS_CF) break;
        // A reply without the signature discards the whole table, while carry keeps the entries
        // already gathered.
        if (out.eax != SMAP_SIGNATURE) {
            count = 0;
            break;
        }
        setup_params.e820_table[count++] = e820_probe_buffer;
    } while (in.ebx != 0 && count < boot::E820_TABLE_CAPACITY);
    setup_params.e820_entries = static_cast<uint8_t>(count);
}

void probe_e801() {
    bios_registers in, out;
    bios_registers_init(&in);
    in.eax = 0xe801;
    bios_call(BIOS_INT_SYSTEM, &in, &out);
    if (out.eflags & EFLAGS_CF) return;
    uint32_t ax = out.eax & 0xffff, bx = out.ebx & 0xffff;
    const uint32_t cx = out.ecx & 0xffff, dx = out.edx & 0xffff;
    if (cx != 0 || dx != 0) {
        ax = cx;
        bx = dx;
    }
    if (ax > 0x3c00) return;
    // BX counts 64 KiB blocks above 16 MiB, added only if the area below is full: 0x3c00 and 0x100
    // give 16384 + 15360 = 31744 KiB.
    setup_params.alt_mem_k = ax == 0x3c00 ? (bx << 6) + ax : ax;
}

void probe_88() {
    bios_registers in, out;
    bios_registers_init(&in);
    in.eax = 0x8800;
    bios_call(BIOS_INT_SYSTEM, &in, &out);
    setup_params.screen_info.ext_mem_k = static_cast<uint16_t>(out.eax);
}

}  // namespace

void probe_memory_map() {
    probe_e820();
    probe_e801();
    probe_88();
}
