// The video mode step: records the loader's text screen, saves it, sets the
// mode that vid_mode (or the menu) asks for and puts the text back.
#include "video.h"

#include "setup_arch.h"

// Picks and sets the video mode, keeping the text screen across the change. Table order matters,
// because find_mode counts menu positions across the cards and returns the first match.
// choose_video_mode records and saves the screen, probes the cards, applies a mode and records the
// result. The saved cells and the mode tables share one heap, and FS is switched between the BIOS
// data area and text memory, so it must be set again before each use.
video_card video_cards[VIDEO_CARD_COUNT] = {
    {"VGA", vga_set_mode_entry, vga_probe_card, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_set_mode_entry, vesa_probe_card, nullptr, 0, 0, VIDEO_FIRST_VESA, 0x200},
    {"BIOS", bios_set_mode_entry, bios_probe_card, nullptr, 0, 1, VIDEO_FIRST_BIOS, 0x80},
};

video_screen_save screen_save;
uint16_t text_segment;
int32_t graphics_mode_active;
int32_t screen_restore_needed;
int32_t forced_cols;
int32_t forced_rows;
int32_t display_adapter;
// Indexed by risky_probe, so each group of cards is probed at most once.
uint8_t cards_probed[2];
vbe_controller_info_block vbe_controller_info;
vbe_mode_info_block vbe_mode_info;

namespace {

constexpr uint16_t BLANK_CELL = 0x0720;  // a blank on attribute 7

void align_heap() { setup_heap_ptr = (setup_heap_ptr + 1) & ~1u; }

void save_screen() {
    const boot::screen_info& si = setup_params.screen_info;
    screen_save.cols = si.orig_video_cols;
    screen_save.rows = si.orig_video_lines;
    screen_save.cursor_col = si.orig_x;
    screen_save.cursor_row = si.orig_y;
    screen_save.cells = nullptr;
    const uint32_t cells = uint32_t(screen_save.cols) * uint32_t(screen_save.rows);
    // The extra 512 bytes leave room for 64 mode entries. An 80x25 screen takes 4000 bytes and so
    // needs 4512 free; with less, cells stays null and nothing is restored.
    if (video_heap_free() < cells * 2 + 512) return;
    align_heap();
    screen_save.cells = static_cast<uint16_t*>(setup_heap_pointer(setup_heap_ptr));
    setup_heap_ptr += cells * 2;
    // Reads of the BIOS data area leave FS at 0, so it has to point at text memory again here.
    setup_arch::set_fs(text_segment);
    copy_from_segment(screen_save.cells, 0, cells * 2);
}

// Works on the geometry of the new mode, so record_text_mode must have run after the mode was set.
void restore_screen() {
    if (graphics_mode_active || !screen_save.cells) return;
    const int32_t cols = setup_params.screen_info.orig_video_cols;
    const int32_t rows = setup_params.screen_info.orig_video_lines;
    const int32_t copy = cols < screen_save.cols ? cols : screen_save.cols;
    setup_arch::set_fs(text_segment);
    uint32_t dst = 0;
    const uint16_t* src = screen_save.cells;
    for (int32_t y = 0; y < rows; ++y) {
        int32_t x = 0;
        if (y < screen_save.rows) {
            copy_to_segment(static_cast<uint16_t>(dst), src, uint32_t(copy) * 2);
            dst += uint32_t(copy) * 2;
            x = copy;
            // Steps by the full saved width even when fewer columns were copied. Going from 132 to
            // 80 columns, 80 cells are written and 52 skipped.
            src += screen_save.cols;
        }
        // Fills the columns right of the saved text, and whole rows below it, where x is still 0.
        for (; x < cols; ++x, dst += 2) copy_to_segment(static_cast<uint16_t>(dst), &BLANK_CELL, 2);
    }

    int32_t col = screen_save.cursor_col, row = screen_save.cursor_row;
    if (col > cols - 1) col = cols - 1;
    if (row > rows - 1) row = rows - 1;
    if (col < 0) col = 0;
    if (row < 0) row = 0;
    bios_registers in;
    bios_registers_init(&in);
    in.eax = 0x0200;
    // DH is the row and DL the column: row 24, column 5 is 0x1805.
    in.edx = uint32_t(row) << 8 | uint32_t(col);
    bios_call(BIOS_INT_VIDEO, &in, nullptr);
    // The clamping above may have moved the cursor, so screen_info is refreshed.
    record_cursor();
}

// Bit 15 of the mode number: the vertical display end from the font height
// and the row count of the mode just set.
void recalculate_vertical_end() {
    const uint32_t font = bda_read8(BDA_CHAR_HEIGHT);
    const uint32_t rows = forced_rows ? uint32_t(forced_rows) : uint32_t(bda_read8(BDA_TEXT_ROWS_MINUS_1)) + 1;
    // The register holds the last visible scan line: 25 rows of 16 lines give 399, or 0x18f.
    const uint32_t lines = rows * font - 1;
    const uint16_t crtc = vga_crtc_base();
    // Bit 7 of register 0x11 write-protects registers 0 to 7, so it must be cleared before 0x07 is
    // written below.
    crtc_write_index(crtc_read_index(crtc, 0x11) & 0x7f, crtc, 0x11);
    crtc_write_index(static_cast<uint8_t>(lines), crtc, 0x12);
    // Bits 8 and 9 of the line number live in bits 1 and 6 of register 0x07; 0xbd clears both
    // first. For 0x18f, bit 1 is set and bit 6 stays clear.
    const uint8_t ov =
        static_cast<uint8_t>((crtc_read_index(crtc, 0x07) & 0xbd) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40));
    crtc_write_index(ov, crtc, 0x07);
}

}  // namespace

bios_registers video_out;

// Each call overwrites video_out, so callers must take what they need before the next one.
SETUP_REGPARM void video_int(uint32_t vector, uint32_t ax, uint32_t bx, uint32_t cx) {
    bios_registers in;
    bios_registers_init(&in);
    in.eax = ax;
    in.ebx = bx;
    in.ecx = cx;
    bios_call(static_cast<uint8_t>(vector), &in, &video_out);
}

uint16_t bda_read16(uint16_t offset) {
    // FS is left at 0 for the caller.
    setup_arch::set_fs(0);
    return setup_arch::rdfs16(offset);
}
uint8_t bda_read8(uint16_t offset) { return static_cast<uint8_t>(bda_read16(offset)); }

uint32_t video_heap_free() {
    const uint32_t ptr = (setup_heap_ptr + 1) & ~1u;
    // Gives 0 instead of a wrapped difference when alignment passes the end.
    return setup_heap_end > ptr ? setup_heap_end - ptr : 0;
}

video_mode_entry* video_heap_top() {
    align_heap();
    return static_cast<video_mode_entry*>(setup_heap_pointer(setup_heap_ptr));
}

bool video_heap_take_entry() {
    // Tested before aligning, so a refusal leaves the heap pointer as it was.
    if (video_heap_free() < sizeof(video_mode_entry)) return false;
    align_heap();
    setup_heap_ptr += sizeof(video_mode_entry);
    return true;
}

void record_cursor() {
    video_bios(0x0300);
    const bios_registers& out = video_out;
    boot::screen_info& si = setup_params.screen_info;
    si.orig_x = static_cast<uint8_t>(out.edx);
    si.orig_y = static_cast<uint8_t>(out.edx >> 8);
    const uint8_t ch = static_cast<uint8_t>(out.ecx >> 8), cl = static_cast<uint8_t>(out.ecx);
    // Bit 5 of CH hides the cursor, as does a start line below the end line.
    if ((ch & 0x20) || (ch & 0x1f) > (cl & 0x1f)) si.flags |= 1;  // no cursor
}

void record_text_mode() {
    record_cursor();
    boot::screen_info& si = setup_params.screen_info;
    video_bios(0x0f00);
    si.orig_video_mode = static_cast<uint8_t>(video_out.eax & 0x7f);
    si.orig_video_page = static_cast<uint8_t>(video_out.ebx >> 8);
    // Mode 7 is monochrome text, whose memory is at segment 0xb000.
    text_segment = si.orig_video_mode == 7 ? 0xb000 : 0xb800;

    si.orig_video_points = bda_read16(BDA_CHAR_HEIGHT);
    int32_t cols = bda_read16(BDA_TEXT_COLS);
    // Adapter 0 does not use the row count in the BIOS data area, so 25 is assumed.
    int32_t rows = display_adapter == 0 ? 25 : int32_t(bda_read8(BDA_TEXT_ROWS_MINUS_1)) + 1;
    if (forced_cols) cols = forced_cols;
    if (forced_rows) rows = forced_rows;
    si.orig_video_cols = static_cast<uint8_t>(cols);
    si.orig_video_lines = static_cast<uint8_t>(rows);
}

void probe_video_cards(int risky) {
    if (cards_probed[risky]) return;
    cards_probed[risky] = 1;
    for (video_card& card : video_cards)
        if (card.risky_probe == risky) card.mode_count = card.probe ? card.probe() : 0;
}

// Sees only cards already probed, as the others have a mode_count of 0.
bool mode_listed(uint16_t id) {
    for (const video_card& card : video_cards)
        for (int32_t i = 0; i < card.mode_count; ++i)
            if (card.modes[i].id == id) return true;
    return false;
}

namespace {

// The first table entry that mode m names (menu position, id or size code).
video_mode_entry* find_mode(uint32_t m, video_card** which) {
    uint32_t n = 0;
    for (video_card* card = video_cards; card < video_cards + VIDEO_CARD_COUNT; ++card) {
        *which = card;
        video_mode_entry* e = card->modes;
        for (int32_t i = card->mode_count; i > 0; --i, ++e) {
            // Entries without a size take no menu position but can still be chosen by id.
            const bool visible = e->cols != 0 || e->rows != 0;
            // The size code is rows in the high byte, columns in the low: 80x25 is 0x1950.
            if ((visible && m == n) || m == e->id || m == (uint32_t(e->rows) << 8) + e->cols) return e;
            n += visible;
        }
    }
    return nullptr;
}

}  // namespace

int apply_video_mode(uint16_t mode) {
    if (mode == VIDEO_MODE_CURRENT) return 0;
    // The special numbers are compared before bit 15 is stripped. Replacing them also drops that
    // bit, so 0xffff does not trigger the recalculation.
    if (mode == VIDEO_MODE_NORMAL) mode = VIDEO_FIRST_VGA;
    if (mode == VIDEO_MODE_EXTENDED) mode = VIDEO_FIRST_VGA + 1;

    const uint32_t m = mode & 0x7fffu;
    video_card* card;
    video_mode_entry direct = {static_cast<uint16_t>(m), 0, 0, 0};
    video_mode_entry* e = find_mode(m, &card);
    // The range test is an unsigned subtraction, so ids below direct_first wrap and fail. 0x317
    // falls to VESA: 0x317 - 0x200 = 0x117, below 0x200.
    if (!e) {
        // A card's direct range takes ids without a table entry.
        for (card = video_cards; card < video_cards + VIDEO_CARD_COUNT; ++card)
            if (m - card->direct_first < card->direct_count) break;
        if (card == video_cards + VIDEO_CARD_COUNT) return -1;
        e = &direct;
    }
    if (card->set(e) != 0) return -1;
    if (mode & VIDEO_MODE_RECALC) recalculate_vertical_end();
    return 0;
}

void choose_video_mode() {
    uint16_t mode = setup_params.hdr.vid_mode;
    // Discards earlier heap contents; pointers into it are invalid from here on.
    setup_heap_ptr = setup_arch::data_end();  // the heap starts empty

    if (!graphics_mode_active) record_text_mode();
    // Has to precede any mode change, and takes its heap before the mode tables do.
    save_screen();
    probe_video_cards(0);

    for (;;) {
        if (mode == VIDEO_MODE_ASK) mode = video_mode_menu();
        if (apply_video_mode(mode) == 0) break;
        setup_printf("Undefined video mode number: %x\n", mode);
        // A rejected number leads to the menu, so the loop ends only with a mode that was applied.
        mode = VIDEO_MODE_ASK;
    }
    setup_params.hdr.vid_mode = mode;
    if (!graphics_mode_active) record_text_mode();
    if (screen_restore_needed) restore_screen();
}
