// Stand-in for the real-mode video mode step (mode table, menu, VESA and
// BIOS modes): it keeps the text mode the loader left and only records it in
// screen_info, so that the later console can use the screen.
#include "setup.h"
#include "setup_arch.h"

void choose_video_mode() {
    boot::screen_info& si = setup_params.screen_info;
    bios_registers in, out;
    bios_registers_init(&in);
    in.eax = 0x0300;
    bios_call(0x10, &in, &out);
    si.orig_x = static_cast<uint8_t>(out.edx);
    si.orig_y = static_cast<uint8_t>(out.edx >> 8);
    const uint8_t ch = static_cast<uint8_t>(out.ecx >> 8), cl = static_cast<uint8_t>(out.ecx);
    if ((ch & 0x20) || (ch & 0x1f) > (cl & 0x1f)) si.flags |= 1;

    bios_registers_init(&in);
    in.eax = 0x0f00;
    bios_call(0x10, &in, &out);
    si.orig_video_mode = static_cast<uint8_t>(out.eax & 0x7f);
    si.orig_video_page = static_cast<uint8_t>(out.ebx >> 8);

    const uint16_t saved_fs = setup_arch::get_fs();
    setup_arch::set_fs(0);
    si.orig_video_points = setup_arch::rdfs16(0x485);
    si.orig_video_cols = static_cast<uint8_t>(setup_arch::rdfs16(0x44a));
    si.orig_video_lines = 25;
    setup_arch::set_fs(saved_fs);
}
