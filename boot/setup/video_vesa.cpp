// The VESA card: text modes and linear-frame-buffer graphics modes of the
// VESA BIOS extension.
#include "video.h"

namespace {

constexpr uint32_t VBE_OK = 0x004f;
constexpr uint32_t VESA_SIGNATURE = 0x41534556;  // "VESA"
constexpr uint16_t VBE_MIN_VERSION = 0x0102;
constexpr uint16_t VBE_LINEAR = 0x4000;

enum class vesa_kind { none, text, graphics };

uint32_t offset_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Compares AX alone, since the upper half of EAX is no part of the BIOS answer.
bool vbe_ok(const bios_registers& r) { return (r.eax & 0xffff) == VBE_OK; }

// A VBE call filling the block at ES:DI; false unless it succeeded.
bool vbe_block_call(uint32_t ax, uint32_t cx, void* block) {
    bios_registers in;
    bios_registers_init(&in);
    in.eax = ax;
    in.ecx = cx;
    in.edi = offset_of(block);
    bios_call(BIOS_INT_VIDEO, &in, &video_out);
    return vbe_ok(video_out);
}

// Mode information of VESA mode v into vbe_mode_info; false when refused.
bool vesa_mode_info(uint16_t v) {
    // Clearing first makes fields the BIOS leaves unwritten read as zero instead of keeping the
    // previous mode's values.
    setup_memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    return vbe_block_call(0x4f01, v, &vbe_mode_info);
}

// Sorts the mode last read into vbe_mode_info by its attribute bits. 0x0f & 0x15 = 0x05 is text;
// 0x9b & 0x99 = 0x99 is graphics with a linear frame buffer, as bit 7 is required. The probe also
// checks the memory model; setting a mode does not.
vesa_kind mode_kind(bool check_model) {
    const uint16_t a = vbe_mode_info.attributes;
    if ((a & 0x15) == 0x05) return vesa_kind::text;
    if ((a & 0x99) == 0x99) {
        if (!check_model) return vesa_kind::graphics;
        const uint8_t mm = vbe_mode_info.memory_model;
        if ((mm == 4 || mm == 6) && vbe_mode_info.planes == 1) return vesa_kind::graphics;
    }
    return vesa_kind::none;
}

void fill_graphics_screen_info() {
    boot::screen_info& si = setup_params.screen_info;
    si.orig_video_isVGA = 0x23;
    si.vesa_attributes = vbe_mode_info.attributes;
    si.lfb_linelength = vbe_mode_info.bytes_per_line;
    si.lfb_width = vbe_mode_info.x_resolution;
    si.lfb_height = vbe_mode_info.y_resolution;
    si.lfb_depth = vbe_mode_info.bits_per_pixel;
    si.pages = vbe_mode_info.image_pages;
    si.lfb_base = vbe_mode_info.lfb_address;
    // The eight colour size and position bytes are written as one array, so screen_info must keep
    // them adjacent, starting at red_size.
    uint8_t* colour = &si.red_size;
    for (unsigned i = 0; i < 8; ++i) colour[i] = vbe_mode_info.colour[i];
    si.lfb_size = vbe_controller_info.total_memory;

    // Palette modes have no bit fields per channel, so each size becomes the DAC width and each
    // position 0. The width is 6 bits unless the controller can switch it and accepts the request
    // for 8.
    if (vbe_mode_info.bits_per_pixel <= 8) {
        uint8_t width = 6;
        if (vbe_controller_info.capabilities & 1) {
            video_bios(0x4f08, 0x0800);
            if (vbe_ok(video_out)) width = static_cast<uint8_t>(video_out.ebx >> 8);
        }
        for (unsigned i = 0; i < 8; i += 2) {
            colour[i] = width;
            colour[i + 1] = 0;
        }
    }

    video_bios(0x4f0a);
    if (vbe_ok(video_out)) {
        si.vesapm_seg = video_out.es;
        si.vesapm_off = static_cast<uint16_t>(video_out.edi);
    }
}

}  // namespace

int vesa_probe_card() {
    // Entries are written from the heap top upward while video_heap_take_entry claims the room, so
    // no other heap use may come between them.
    video_mode_entry* table = video_heap_top();
    video_cards[1].modes = table;
    if (!vbe_block_call(0x4f00, 0, &vbe_controller_info) || vbe_controller_info.signature != VESA_SIGNATURE ||
        vbe_controller_info.version < VBE_MIN_VERSION)
        return 0;

    const uint16_t list_seg = vbe_controller_info.mode_list_seg;
    int count = 0;
    // The list ends with 0xffff. One without that mark still ends with its
    // segment: the far pointer reaches no further, and wrapping to offset 0
    // would walk the segment for ever.
    for (uint32_t at = vbe_controller_info.mode_list_off; at + 2 <= 0x10000; at += 2) {
        setup_arch::set_fs(list_seg);
        const uint16_t number = setup_arch::rdfs16(static_cast<uint16_t>(at));
        if (number == 0xffff) break;
        if (video_heap_free() < sizeof(video_mode_entry)) break;
        // Numbers from 0x200 up are passed over before the BIOS is asked about them.
        if (number & 0xfe00) continue;
        if (!vesa_mode_info(number)) continue;
        const vesa_kind kind = mode_kind(true);
        if (kind == vesa_kind::none) continue;
        if (!video_heap_take_entry()) break;
        // A depth of 0 marks a text mode, and the menu then prints no depth.
        table[count++] = {static_cast<uint16_t>(number + VIDEO_FIRST_VESA), vbe_mode_info.x_resolution,
                          vbe_mode_info.y_resolution,
                          static_cast<uint16_t>(kind == vesa_kind::graphics ? vbe_mode_info.bits_per_pixel : 0)};
    }
    return count;
}

int vesa_set_mode_entry(video_mode_entry* entry) {
    uint16_t v = static_cast<uint16_t>(entry->id - VIDEO_FIRST_VESA);
    // The shared block may describe another mode by now, and both mode_kind and
    // fill_graphics_screen_info read it, so it is fetched again for this one.
    if (!vesa_mode_info(v)) return -1;
    const vesa_kind kind = mode_kind(false);
    if (kind == vesa_kind::none) return -1;
    if (kind == vesa_kind::graphics) v |= VBE_LINEAR;

    video_bios(0x4f02, v);
    if (!vbe_ok(video_out)) return -1;
    // These variables change after the BIOS has accepted the mode, so a failed call leaves them as
    // they were.
    graphics_mode_active = kind == vesa_kind::graphics;
    if (kind == vesa_kind::text) {
        forced_cols = entry->cols;
        forced_rows = entry->rows;
        screen_restore_needed = 1;
    } else {
        fill_graphics_screen_info();
    }
    return 0;
}
