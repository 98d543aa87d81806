// The VGA card (standard text modes of the VGA family) and the BIOS card
// (BIOS mode numbers found by trying them), with the VGA register access.
#include "boot/vga.h"
#include "video.h"

namespace {

video_mode_entry cga_modes[] = {{0x0f00, 80, 25, 0}};
video_mode_entry ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
video_mode_entry vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

// BIOS call sequences of the font changes: AX, BX, CX of each.
struct video_call {
    uint16_t ax, bx, cx;
};
const video_call font_8x8_calls[] = {{0x1112, 0, 0}, {0x1200, 0x20, 0}, {0x1201, 0x34, 0}, {0x0100, 0, 0x0607}};
const video_call font_8x14_calls[] = {{0x1111, 0, 0}, {0x1201, 0x34, 0}, {0x0100, 0, 0x0b0c}};

void run_calls(const video_call* calls, unsigned n) {
    for (unsigned i = 0; i < n; ++i) video_bios(calls[i].ax, calls[i].bx, calls[i].cx);
}
void vga_font_8x8() { run_calls(font_8x8_calls, 4); }
void vga_font_8x14() { run_calls(font_8x14_calls, 3); }

// CRTC index and value pairs of the 480-line timing, in writing order.
const uint8_t scanlines_480[][2] = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                                    {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};

void vga_480_scanlines() {
    const uint16_t crtc = vga_crtc_base();
    // The first pair clears bit 7 of register 0x11, which locks registers 0 to 7; without it the
    // writes to 6 and 7 would have no effect.
    for (const auto& r : scanlines_480) crtc_write_index(r[1], crtc, r[0]);
    // The register is read at 0x3cc and written at 0x3c2. The mask keeps the clock and the CRTC
    // address bit, so crtc stays right: 0x67 becomes 0x05 | 0xe2 = 0xe7.
    const uint8_t misc = static_cast<uint8_t>((setup_port_hooks.in_byte(0x3cc) & 0x0d) | 0xe2);
    setup_port_hooks.out_byte(misc, 0x3c2);
}

// Sets the last displayed line. Its bits 8 and 9 live in bits 1 and 6 of register 7: 480 lines
// give 479 = 0x1df, so register 7 gets 0x3e and register 0x12 gets 0xdf.
void vga_vertical_end(uint32_t lines) {
    const uint16_t crtc = vga_crtc_base();
    const uint32_t end = lines - 1;
    crtc_write_index(static_cast<uint8_t>(0x3c | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)), crtc, 0x07);
    crtc_write_index(static_cast<uint8_t>(end), crtc, 0x12);
}

// What each VGA mode 0x0f00-0x0f07 does after setting the basic mode, in
// the order of the bits.
constexpr uint8_t STEP_350_LINES = 1, STEP_480_LINES = 2, STEP_FONT_8X8 = 4, STEP_FONT_8X14 = 8;
const uint8_t vga_mode_steps[8] = {
    0,                                // 0x0f00 80x25
    STEP_FONT_8X8,                    // 0x0f01 80x50
    STEP_350_LINES | STEP_FONT_8X8,   // 0x0f02 80x43
    STEP_FONT_8X14,                   // 0x0f03 80x28
    0,                                // 0x0f04 (not a table mode)
    STEP_480_LINES,                   // 0x0f05 80x30
    STEP_480_LINES | STEP_FONT_8X14,  // 0x0f06 80x34
    STEP_480_LINES | STEP_FONT_8X8,   // 0x0f07 80x60
};

}  // namespace

uint16_t vga_crtc_base() {
    return (setup_port_hooks.in_byte(0x3cc) & 1) ? boot::VGA_CRTC_INDEX_COLOUR : boot::VGA_CRTC_INDEX_MONO;
}

uint8_t crtc_read_index(uint16_t port, uint8_t index) {
    setup_port_hooks.out_byte(index, port);
    return setup_port_hooks.in_byte(static_cast<uint16_t>(port + 1));
}

void crtc_write_index(uint8_t value, uint16_t port, uint8_t index) {
    // One word write puts the index in port and the value in port + 1: value 0x0c for index 0x11
    // goes out as 0x0c11.
    setup_port_hooks.out_word(static_cast<uint16_t>(index | (value << 8)), port);
}

int vga_probe_card() {
    static const char* const names[] = {"CGA/MDA/HGC", "EGA", "VGA"};
    video_bios(0x1200, 0x10);
    setup_params.screen_info.orig_video_ega_bx = static_cast<uint16_t>(video_out.ebx);
    video_card& card = video_cards[0];
    // A BIOS without this EGA service leaves BL at the 0x10 passed in.
    if ((video_out.ebx & 0xff) == 0x10) {
        display_adapter = 0;
    } else {
        video_bios(0x1a00);
        if ((video_out.eax & 0xff) == 0x1a) {
            display_adapter = 2;
            setup_params.screen_info.orig_video_isVGA = 1;
        } else {
            display_adapter = 1;
        }
    }
    card.name = names[display_adapter];
    static video_mode_entry* const tables[] = {cga_modes, ega_modes, vga_modes};
    // These must match the table lengths, since the tables decay to plain pointers here.
    static const uint8_t counts[] = {1, 2, 7};
    card.modes = tables[display_adapter];
    return counts[display_adapter];
}

int vga_set_mode_entry(video_mode_entry* entry) {
    video_bios(0x0f00);
    // Starts from a plain 80x25 mode, monochrome 7 if that is current, so the steps below build on
    // known timing.
    video_bios((video_out.eax & 0xff) == 7 ? 7 : 3);
    screen_restore_needed = 1;
    forced_cols = entry->cols;
    forced_rows = entry->rows;
    const uint8_t steps = (entry->id & 0xfff8) == VIDEO_FIRST_VGA ? vga_mode_steps[entry->id & 7] : 0;
    if (steps & STEP_350_LINES) {
        // The line count takes effect at the next mode set, so mode 3 is set again. 350 lines of
        // 8x8 characters give 43 rows.
        video_bios(0x1201, 0x30);
        video_bios(0x0003);
    }
    if (steps & STEP_480_LINES) vga_480_scanlines();
    if (steps & STEP_FONT_8X8) vga_font_8x8();
    if (steps & STEP_FONT_8X14) vga_font_8x14();
    // Comes last because the font calls recompute the display end. 34 rows of 14 lines need 476;
    // 60 of 8 or 30 of 16 need 480.
    if (steps & STEP_480_LINES) vga_vertical_end(steps & STEP_FONT_8X14 ? 476 : 480);
    return 0;
}

int bios_set_mode_number(uint8_t mode) {
    video_bios(mode);
    // A BIOS may ignore a number it lacks, so the mode is read back to learn whether it took.
    video_bios(0x0f00);
    screen_restore_needed = 1;
    const uint8_t now = video_out.eax & 0x7f;
    if (now == mode) return 0;
    if (now != setup_params.screen_info.orig_video_mode) video_bios(setup_params.screen_info.orig_video_mode);
    return -1;
}

int bios_set_mode_entry(video_mode_entry* entry) { return bios_set_mode_number(static_cast<uint8_t>(entry->id)); }

int bios_probe_card() {
    if (display_adapter < 1) return 0;  // EGA or VGA only
    // The trials really switch the screen, so the mode to return to is noted before the first.
    const uint8_t kept = setup_params.screen_info.orig_video_mode;
    const uint16_t crtc = vga_crtc_base();
    video_mode_entry* table = video_heap_top();
    video_cards[2].modes = table;
    int count = 0;
    for (unsigned m = 0x14; m <= 0x7f; ++m) {
        if (video_heap_free() < sizeof(video_mode_entry)) break;
        // Numbers listed already, by another card or earlier in this loop, are not tried again.
        if (mode_listed(static_cast<uint16_t>(VIDEO_FIRST_BIOS + m))) continue;
        if (bios_set_mode_number(static_cast<uint8_t>(m)) != 0) continue;
        // Graphics modes and modes that moved the cursor are not text modes.
        if ((crtc_read_index(0x3c0, 0x10) & 1) || (crtc_read_index(0x3ce, 6) & 1) || crtc_read_index(crtc, 0x0f) != 0)
            continue;
        if (!video_heap_take_entry()) break;
        table[count++] = {static_cast<uint16_t>(VIDEO_FIRST_BIOS + m), bda_read16(BDA_TEXT_COLS),
                          static_cast<uint16_t>(bda_read8(BDA_TEXT_ROWS_MINUS_1) + 1), 0};
        video_cards[2].mode_count = count;  // visible to mode_listed at once
    }
    (void)bios_set_mode_number(kept);
    return count;
}
