// The video mode menu (vid_mode "ask") and its keyboard and clock services.
#include "video.h"

namespace {

constexpr int KEY_TIMEOUT_TICKS = 30;     // clock-second changes before the prompt gives up
// The prompt parses its entry in base 16 with letters up to z as digits, so s, c, a, n count 28,
// 12, 10, 23: ((28*16+12)*16+10)*16+23 = 0x1ccb7. Four true hex digits stop at 0xffff, so they
// cannot collide with it.
constexpr uint32_t SCAN_VALUE = 0x1ccb7;  // what "scan" reads as

void list_modes() {
    int32_t total = 0;
    for (const video_card& card : video_cards) total += card.mode_count;
    const int columns = total >= 20 ? 3 : 1;
    for (int c = 0; c < columns; ++c) setup_puts("Mode: Resolution:  Type: ");
    setup_putchar('\n');

    char key = '0';
    int on_line = 0;
    for (const video_card& card : video_cards) {
        for (int32_t i = 0; i < card.mode_count; ++i) {
            const video_mode_entry& e = card.modes[i];
            // A mode without a size gets neither a line nor a key, so the keys number the shown
            // modes.
            if (!e.cols || !e.rows) continue;
            char resolution[16];
            if (e.depth)
                setup_sprintf(resolution, "%dx%d", e.rows, e.depth);
            else
                setup_sprintf(resolution, "%d", e.rows);
            // Without an id the size stands in: 25 rows of 80 columns show as 1950.
            const unsigned id = e.id ? e.id : (unsigned(e.rows) << 8) + e.cols;
            setup_printf("%c %03X %4dx%-7s %-6s", key, id, e.cols, resolution, card.name);
            if (++on_line == columns) {
                setup_putchar('\n');
                on_line = 0;
            }
            // Keys match the prompt's digit values: a reads back as 10 and z as 35. Later modes
            // show a blank beside their number.
            if (key == '9')
                key = 'a';
            else if (key == 'z')
                key = ' ';
            else if (key != ' ')
                ++key;
        }
    }
    if (on_line) setup_putchar('\n');
}

// Up to four digits or letters, ended by carriage return; the count kept.
int read_entry(char* entry) {
    // The buffer gets no terminator, so callers must go by the count. Other keys and a fifth
    // character are dropped without an echo.
    int n = 0;
    for (;;) {
        const int key = read_key();
        if (key == '\r') break;
        if (key == '\b') {
            if (n > 0) {
                setup_puts("\b \b");
                --n;
            }
        } else if (((key >= '0' && key <= '9') || (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z')) && n < 4) {
            entry[n++] = static_cast<char>(key);
            setup_putchar(key);
        }
    }
    setup_putchar('\n');
    return n;
}

}  // namespace

int key_waiting() {
    // This BIOS service only peeks: the key stays queued for read_key, and ZF set means none
    // waits.
    video_int(0x16, 0x0100, 0, 0);
    return (video_out.eflags & EFLAGS_ZF) ? 0 : 1;
}

int read_key() {
    video_int(0x16, 0x0000, 0, 0);
    return static_cast<uint8_t>(video_out.eax);
}

void drain_keys() {
    while (key_waiting()) (void)read_key();
}

int rtc_seconds() {
    video_int(0x1a, 0x0200, 0, 0);
    return static_cast<uint8_t>(video_out.edx >> 8);
}

int read_key_timeout() {
    // Counts changes of the clock's second, whatever its number format. The first change may come
    // at once, so 30 ticks last between 29 and 30 seconds; 0 means time ran out.
    int t = rtc_seconds();
    for (int count = KEY_TIMEOUT_TICKS; count > 0;) {
        if (key_waiting()) return read_key();
        const int now = rtc_seconds();
        if (now != t) {
            --count;
            t = now;
        }
    }
    return 0;
}

uint16_t video_mode_menu() {
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    drain_keys();
    for (;;) {
        const int key = read_key_timeout();
        if (key == ' ' || key == 0) return VIDEO_MODE_CURRENT;
        if (key == '\r') break;
        setup_putchar(0x07);
    }
    for (;;) {
        list_modes();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        char entry[4];
        const int n = read_entry(entry);
        if (n == 0) return VIDEO_MODE_CURRENT;
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            // Setting bit 0x20 lower-cases letters and leaves digits, which already have it,
            // alone.
            const int k = entry[i] | 0x20;
            v = v * 16 + uint32_t(k >= '0' && k <= '9' ? k - 0x30 : k - 0x57);
        }
        if (v != SCAN_VALUE) return static_cast<uint16_t>(v);
        probe_video_cards(1);
    }
}
