#include "decompressor/extract.h"

// The default hooks' addresses are taken PC-relative, not through the GOT.
#pragma GCC visibility push(hidden)
#include "decompressor/lib/port_io.h"
#pragma GCC visibility pop

#include "boot/vga.h"
#include "decompressor/lib/cmdline.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/string.h"
#include "decompressor/mm/heap.h"
#include "decompressor/mm/kaslr.h"
#include "decompressor/mm/unaccepted.h"
#include "decompressor/tables/acpi.h"
#include "x86/registers.h"

namespace boot {

uint8_t boot_params_scratch[4096];

namespace {

constexpr uint8_t MONOCHROME_MODE = 7;

// fatal_error by a local address: taking the address of the extern
// declaration would go through the GOT.
[[noreturn]] void unpack_error(const char* message) { fatal_error(message); }

// Keeps only the fields a loader may leave in an uncleared block.
void rebuild_uncleared_block(boot_params* params) {
    memset(boot_params_scratch, 0, sizeof boot_params_scratch);
    const auto* from = reinterpret_cast<const uint8_t*>(params);
    for (const boot_params_to_save& field : boot_params_keep_list)
        memcpy(boot_params_scratch + field.start, from + field.start, field.len);
    memcpy(params, boot_params_scratch, sizeof boot_params_scratch);
}

void validate_choice(uint64_t output, uint64_t virt, uint64_t needed) {
    if (output % KERNEL_ALIGNMENT != 0) fatal_error("Destination physical address inappropriately aligned");
    if (virt % KERNEL_ALIGNMENT != 0) fatal_error("Destination virtual address inappropriately aligned");
    if (decompressor_address() >= DECOMPRESSOR_ADDRESS_LIMIT) fatal_error("Destination address too large");
    if (virt + needed > KERNEL_MAPPING_SIZE)
        fatal_error("Destination virtual address is beyond the kernel mapping area");
}

}  // namespace

uint64_t extract_main(boot_params* params, uint64_t output) {
    params->hdr.loadflags &= static_cast<uint8_t>(~KASLR_FLAG);
    boot_params_ptr = reinterpret_cast<uint64_t>(params);
    uint64_t virt = KERNEL_LINK_PHYS;  // the virtual offset before randomisation

    // An uncleared block is rebuilt before the command line is first read:
    // its ext_cmd_line_ptr may be anything.
    if (params->sentinel != 0) rebuild_uncleared_block(params);

    const int on = cmdline_option_flag("mem_encrypt=on");
    const int off = cmdline_option_flag("mem_encrypt=off");
    if (on > off) params->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

    const screen_info& screen = params->screen_info;
    if (screen.orig_video_mode == MONOCHROME_MODE) {
        vga_memory = VGA_TEXT_BUFFER_MONO;
        vga_crtc_port = VGA_CRTC_INDEX_MONO;
    } else {
        vga_memory = VGA_TEXT_BUFFER_COLOUR;
        vga_crtc_port = VGA_CRTC_INDEX_COLOUR;
    }
    vga_lines = screen.orig_video_lines;
    vga_cols = screen.orig_video_cols;

    port_io_hooks.in_byte = port_in_byte;
    port_io_hooks.out_byte = port_out_byte;
    port_io_hooks.out_word = port_out_word;
    tdx_probe();

    if (sev_status & x86::SEV_STATUS_ES) vga_lines = vga_cols = 0;
    console_setup_from_cmdline();

    params->acpi_rsdp_addr = find_acpi_rsdp();

    heap_base = reinterpret_cast<uint64_t>(boot_heap);
    heap_end = heap_base + BOOT_HEAP_SIZE;

    const image_payload_info payload = image_payload();
    const uint64_t needed = output_buffer_size(payload.desc);
    kaslr_choose_location(payload.address, payload.desc.input_len, &output, needed, &virt);
    validate_choice(output, virt, needed);
    map_kernel_window(output, needed);

    if (find_unaccepted_table()) unaccepted_accept_range(output, needed);

    const int64_t offset = unpack_kernel_image(reinterpret_cast<uint8_t*>(output), virt, unpack_error);

    // Reported while the console still works in an SEV-ES guest, before the
    // exception table and the GHCB go.
    if (spurious_nmi_count != 0) {
        console_write("Spurious early NMIs ignored: ");
        console_write_number(spurious_nmi_count, 10, 1);
        console_write("\n");
    }
    drop_boot_idt_and_ghcb();

    return output + static_cast<uint64_t>(offset);
}

}  // namespace boot
