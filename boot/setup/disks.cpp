// BIOS disk probe: EDD records of drives 0x80-0x8f and their MBR signatures.
#include "setup.h"
#include "setup_arch.h"

namespace {

uint32_t offset_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Extensions check and drive parameters; false when the drive has none.
bool get_edd_info(uint8_t dev, boot::edd_info* ei) {
    setup_memset(ei, 0, sizeof *ei);
    bios_registers in, out;
    bios_registers_init(&in);
    in.eax = 0x4100;
    in.ebx = 0x55aa;
    in.edx = dev;
    bios_call(BIOS_INT_DISK, &in, &out);
    if ((out.eflags & EFLAGS_CF) || (out.ebx & 0xffff) != 0xaa55) return false;
    ei->device = dev;
    ei->version = static_cast<uint8_t>(out.eax >> 8);
    ei->interface_support = static_cast<uint16_t>(out.ecx);

    ei->params.length = sizeof(ei->params);
    bios_registers_init(&in);
    in.eax = 0x4800;
    in.edx = dev;
    in.esi = offset_of(&ei->params);
    bios_call(BIOS_INT_DISK, &in, &out);

    bios_registers_init(&in);
    in.eax = 0x0800;
    in.edx = dev;
    in.es = 0;
    in.edi = 0;
    bios_call(BIOS_INT_DISK, &in, &out);
    if (!(out.eflags & EFLAGS_CF)) {
        const uint8_t ch = static_cast<uint8_t>(out.ecx >> 8), cl = static_cast<uint8_t>(out.ecx);
        ei->legacy_max_cylinder = static_cast<uint16_t>(ch + ((cl & 0xc0) << 2));
        ei->legacy_max_head = static_cast<uint8_t>(out.edx >> 8);
        ei->legacy_sectors_per_track = cl & 0x3f;
    }
    return true;
}

void read_mbr_signature(uint8_t dev, uint32_t sector_size) {
    if (!(setup_params.hdr.loadflags & boot::CAN_USE_HEAP)) return;
    // First address at or after the end of the data whose linear address is
    // a multiple of the sector size.
    const uint32_t seg_base = uint32_t(setup_arch::get_ds()) << 4;
    const uint32_t start = setup_arch::data_end();
    const uint32_t linear = seg_base + start;
    const uint32_t aligned = (linear + sector_size - 1) / sector_size * sector_size;
    const uint32_t buf = aligned - seg_base;
    if (buf + sector_size > setup_params.hdr.heap_end_ptr) return;
    // The sector buffer is reached through FS (= DS).
    const uint16_t saved_fs = setup_arch::get_fs();
    setup_arch::set_fs(setup_arch::get_ds());
    for (uint32_t i = 0; i < sector_size; ++i) setup_arch::wrfs8(0, static_cast<uint16_t>(buf + i));
    bios_registers in, out;
    bios_registers_init(&in);
    in.eax = 0x0201;
    in.ecx = 1;
    in.edx = dev;  // DH = head 0
    in.ebx = buf;
    bios_call(BIOS_INT_DISK, &in, &out);
    if (!(out.eflags & EFLAGS_CF)) {
        const unsigned i = dev - 0x80u;
        setup_params.edd_mbr_sig_buffer[i] = setup_arch::rdfs32(static_cast<uint16_t>(buf + boot::EDD_MBR_SIG_OFFSET));
        if (setup_arch::rdfs16(static_cast<uint16_t>(buf + 0x1fe)) == 0xaa55)
            setup_params.edd_mbr_sig_buf_entries = static_cast<uint8_t>(i + 1);
    }
    setup_arch::set_fs(saved_fs);
}

}  // namespace

void probe_disks() {
    bool do_mbr = true;
    bool quiet = false;
    const uint32_t line = setup_cmdline_address();
    if (line != 0) {
        char v[8];
        if (setup_cmdline_value(line, "edd", v, sizeof v) >= 0) {
            if (setup16::strcmp(v, "off") == 0) return;
            if (setup16::strcmp(v, "skipmbr") == 0 || setup16::strcmp(v, "skip") == 0) do_mbr = false;
        }
        quiet = setup_cmdline_flag(line, "quiet") > 0;
    }
    if (!quiet) setup_puts("Probing EDD (edd=off to disable)... ");
    boot::edd_info ei;
    for (unsigned d = 0x80; d <= 0x8f; ++d) {
        const bool ok = get_edd_info(static_cast<uint8_t>(d), &ei);
        if (ok && setup_params.eddbuf_entries < boot::EDD_MAX_ENTRIES)
            setup_memcpy(&setup_params.eddbuf[setup_params.eddbuf_entries++], &ei, sizeof ei);
        if (do_mbr) {
            // The signature and the boot flag lie in the first 512 bytes: a
            // shorter sector gets a 512-byte buffer, so that they read as
            // cleared, not as an earlier read left them.
            const uint32_t sector = ei.params.bytes_per_sector > 512 ? ei.params.bytes_per_sector : 512;
            read_mbr_signature(static_cast<uint8_t>(d), sector);
        }
    }
    if (!quiet) setup_puts("ok\n");
}
