#pragma once
// The video mode step of the setup stage: mode tables of the VGA, VESA and
// BIOS cards, the mode menu, and the screen_info record of the result.
#include <stddef.h>
#include <stdint.h>

#include "setup.h"
#include "setup_arch.h"

// One selectable mode: text modes in characters (depth 0), VESA graphics
// modes in pixels and bits per pixel.
struct video_mode_entry {
    uint16_t id;
    uint16_t cols;
    uint16_t rows;
    uint16_t depth;
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_card {
    const char* name;
    int (*set)(video_mode_entry* entry);
    int (*probe)();
    video_mode_entry* modes;
    int32_t mode_count;
    int32_t risky_probe;    // 1: probed only on request ("scan")
    uint16_t direct_first;  // ids accepted without a table entry
    uint16_t direct_count;
};
#if defined(__i386__)
static_assert(sizeof(video_card) == 28);
#endif

inline constexpr unsigned VIDEO_CARD_COUNT = 3;
extern video_card video_cards[VIDEO_CARD_COUNT];  // VGA, VESA, BIOS

// Mode numbers with a meaning of their own.
inline constexpr uint16_t VIDEO_MODE_NORMAL = 0xffff;    // taken as 0x0f00
inline constexpr uint16_t VIDEO_MODE_EXTENDED = 0xfffe;  // taken as 0x0f01
inline constexpr uint16_t VIDEO_MODE_ASK = 0xfffd;       // the menu
inline constexpr uint16_t VIDEO_MODE_CURRENT = 0x0f04;   // keep what is set
inline constexpr uint16_t VIDEO_MODE_RECALC = 0x8000;    // recompute the vertical end
inline constexpr uint16_t VIDEO_FIRST_VGA = 0x0f00;
inline constexpr uint16_t VIDEO_FIRST_BIOS = 0x0100;
inline constexpr uint16_t VIDEO_FIRST_VESA = 0x0200;

// The text screen as the loader left it.
struct video_screen_save {
    int32_t cols;
    int32_t rows;
    int32_t cursor_col;
    int32_t cursor_row;
    uint16_t* cells;  // 0: nothing saved
};

extern video_screen_save screen_save;
extern uint16_t text_segment;
extern int32_t graphics_mode_active;
extern int32_t screen_restore_needed;
extern int32_t forced_cols;
extern int32_t forced_rows;
extern int32_t display_adapter;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
extern uint8_t cards_probed[2];

// VESA BIOS extension controller information block.
struct __attribute__((packed)) vbe_controller_info_block {
    uint32_t signature;  // "VESA"
    uint16_t version;
    uint32_t oem_string;
    uint32_t capabilities;  // bit 0: switchable DAC width
    uint16_t mode_list_off;
    uint16_t mode_list_seg;
    uint16_t total_memory;  // 64 KiB units
    uint8_t reserved[236];
};
static_assert(sizeof(vbe_controller_info_block) == 256);
static_assert(offsetof(vbe_controller_info_block, version) == 0x04 &&
              offsetof(vbe_controller_info_block, capabilities) == 0x0a &&
              offsetof(vbe_controller_info_block, mode_list_off) == 0x0e &&
              offsetof(vbe_controller_info_block, mode_list_seg) == 0x10 &&
              offsetof(vbe_controller_info_block, total_memory) == 0x12);

// VESA BIOS extension mode information block.
struct __attribute__((packed)) vbe_mode_info_block {
    uint16_t attributes;
    uint8_t window_fields[14];
    uint16_t bytes_per_line;
    uint16_t x_resolution;
    uint16_t y_resolution;
    uint8_t char_width;
    uint8_t char_height;
    uint8_t planes;
    uint8_t bits_per_pixel;
    uint8_t banks;
    uint8_t memory_model;  // 4 packed pixel, 6 direct colour
    uint8_t bank_size;
    uint8_t image_pages;
    uint8_t reserved0;
    uint8_t colour[8];  // red size, red position ... reserved size, reserved position
    uint8_t direct_colour_info;
    uint32_t lfb_address;
    uint8_t reserved1[212];
};
static_assert(sizeof(vbe_mode_info_block) == 256);
static_assert(offsetof(vbe_mode_info_block, bytes_per_line) == 0x10 &&
              offsetof(vbe_mode_info_block, x_resolution) == 0x12 &&
              offsetof(vbe_mode_info_block, y_resolution) == 0x14 && offsetof(vbe_mode_info_block, planes) == 0x18 &&
              offsetof(vbe_mode_info_block, bits_per_pixel) == 0x19 &&
              offsetof(vbe_mode_info_block, memory_model) == 0x1b &&
              offsetof(vbe_mode_info_block, image_pages) == 0x1d && offsetof(vbe_mode_info_block, colour) == 0x1f &&
              offsetof(vbe_mode_info_block, lfb_address) == 0x28);

extern vbe_controller_info_block vbe_controller_info;
extern vbe_mode_info_block vbe_mode_info;

// BIOS data area (segment 0).
inline constexpr uint16_t BDA_TEXT_COLS = 0x44a;
inline constexpr uint16_t BDA_TEXT_ROWS_MINUS_1 = 0x484;
inline constexpr uint16_t BDA_CHAR_HEIGHT = 0x485;

// Pointer to a heap offset of the data segment (video_heap16.cpp in the
// image; the host tests map it into their fake memory).
void* setup_heap_pointer(uint32_t offset);

// Heap: free bytes after aligning the pointer to 2.
uint32_t video_heap_free();
// The next free mode-table slot (2-aligned), without taking it.
video_mode_entry* video_heap_top();
// Takes one entry's worth of heap; false when fewer than 8 bytes are free.
[[nodiscard]] bool video_heap_take_entry();

[[nodiscard]] int apply_video_mode(uint16_t mode);
void probe_video_cards(int risky);
[[nodiscard]] bool mode_listed(uint16_t id);
void record_text_mode();
void record_cursor();
// The menu; gives the mode number chosen.
uint16_t video_mode_menu();

// Keyboard and clock.
int key_waiting();
int read_key();
void drain_keys();
int rtc_seconds();
int read_key_timeout();

// VGA register access.
uint16_t vga_crtc_base();
uint8_t crtc_read_index(uint16_t port, uint8_t index);
void crtc_write_index(uint8_t value, uint16_t port, uint8_t index);

// Card routines.
int vga_probe_card();
int vga_set_mode_entry(video_mode_entry* entry);
int vesa_probe_card();
int vesa_set_mode_entry(video_mode_entry* entry);
int bios_probe_card();
int bios_set_mode_entry(video_mode_entry* entry);
[[nodiscard]] int bios_set_mode_number(uint8_t mode);

// One BIOS call with the given AX, BX, CX (the other registers from
// bios_registers_init); the registers it left are in video_out.
extern bios_registers video_out;
SETUP_REGPARM void video_int(uint32_t vector, uint32_t ax, uint32_t bx, uint32_t cx);
inline void video_bios(uint32_t ax, uint32_t bx = 0, uint32_t cx = 0) { video_int(0x10, ax, bx, cx); }
// One byte or word of the BIOS data area.
uint16_t bda_read16(uint16_t offset);
uint8_t bda_read8(uint16_t offset);
