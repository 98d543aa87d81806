// The video mode step on the fake PC, with a video BIOS (VGA and VESA
// services), a keyboard queue and a clock behind INT 10h, 16h and 1Ah.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

#include "setup_test.h"
#include "video.h"

namespace {

// Linear address of the colour text buffer. Each cell takes two bytes, the character first and its
// attribute second, so cell i starts at TEXT + 2 * i.
constexpr uint32_t TEXT = 0xb8000;

// What the fake BIOS knows of one mode: the size it puts into the BIOS data area, and whether the
// VGA registers report the mode as graphics.
struct text_mode {
    uint16_t cols, rows;
    bool graphics;
};

// A video BIOS following the INT 10h conventions: modes set through AH=00h
// update the BIOS data area and clear the screen, fonts change the row
// count, VBE functions answer AX=004Fh and fill the blocks at ES:DI.
struct fake_video {
    int adapter = 2;  // 0 CGA, 1 EGA, 2 VGA
    uint8_t mode = 3;
    uint8_t cursor_row = 5, cursor_col = 7;
    uint16_t cursor_shape = 0x0607;
    uint16_t scan_lines = 400, next_scan_lines = 400;  // 1201h/30h takes effect at the next mode set
    // Modes that AH=00h accepts. A request for a number without an entry leaves mode, screen and
    // BIOS data area as they were, so a test adds an entry to make a mode exist.
    std::map<uint8_t, text_mode> bios_modes = {{3, {80, 25, false}}, {7, {80, 25, false}}};
    // Every AH=00h request in order with bit 7 stripped, refused ones included, because the number
    // is recorded before it is looked up.
    std::vector<uint8_t> mode_sets;

    bool vesa = false;
    uint16_t vbe_version = 0x0300;
    uint32_t vbe_caps = 0;
    std::vector<uint16_t> vbe_list;
    uint16_t vbe_list_off = 0x0100;  // in segment 0xc000
    bool vbe_list_ended = true;      // false: refused numbers up to the segment's end, no 0xffff
    int vbe_mode_info_calls = 0;
    std::map<uint16_t, vbe_mode_info_block> vbe_modes;
    // BX as passed to the last accepted VBE mode set, flag bits included, so a test can tell
    // 0x4117 (linear frame buffer) from 0x0117.
    uint16_t vbe_set = 0;
    bool dac8 = false;

    std::deque<int> keys;  // typed once the prompt reads the clock: earlier keys would be drained
    int clock_calls = 0;
    // Preset by tests and not updated by port writes; a register without a preset reads 0. What
    // the code writes is checked through the fake PC's port_writes instead.
    std::map<uint8_t, uint8_t> crtc, attr, graph;  // VGA registers read back
    // One latch serves all three register sets: it holds the port and value of the last port
    // write, whatever that was.
    uint16_t crtc_index_port = 0, crtc_index = 0;

    // Stores the geometry where a BIOS keeps it: columns at 0x44a, rows minus one at 0x484,
    // character height at 0x485. For 80x25 with a 16-line font that is 80, 24 and 16.
    void set_bda(uint16_t cols, uint16_t rows, uint16_t height) {
        auto& m = pc().memory;
        m[0x44a] = uint8_t(cols), m[0x44b] = uint8_t(cols >> 8);
        m[0x484] = uint8_t(rows - 1);
        m[0x485] = uint8_t(height), m[0x486] = 0;
    }
    // Loading a font keeps the scan lines and changes the rows: 400 / 8 = 50, 400 / 14 = 28, and
    // 350 / 8 = 43 with the remainder dropped.
    void font(uint16_t height) { set_bda(80, scan_lines / height, height); }

    void install() {
        set_bda(80, 25, 16);
        // The handlers capture this, so the object must stay at its address for as long as the
        // fake PC may call them.
        pc().bios = [this](uint8_t v, bios_registers& r) { call(v, r); };
        pc().in = [this](uint16_t port) -> uint8_t {
            if (port == 0x3cc) return 0x67;
            std::map<uint8_t, uint8_t>* regs = port == 0x3d5   ? &crtc
                                               : port == 0x3c1 ? &attr
                                               : port == 0x3cf ? &graph
                                                               : nullptr;
            // A data port answers only if the last write went to the index port just below it
            // (0x3d4, 0x3c0 or 0x3ce). Since a data write also replaces the latch, the index must
            // be written again before the next read.
            if (!regs || crtc_index_port != port - 1) return 0xff;
            const text_mode& t = bios_modes[mode];
            // Attribute register 0x10 and graphics register 6 carry the graphics flag in bit 0.
            // Both follow the current mode's entry rather than the presets, which is how a
            // graphics mode can be told from a text mode.
            if (port == 0x3c1 && crtc_index == 0x10) return t.graphics;
            if (port == 0x3cf && crtc_index == 6) return t.graphics;
            return (*regs)[uint8_t(crtc_index)];
        };
        pc().out = [this](uint16_t port, uint8_t value) {
            crtc_index_port = port;
            crtc_index = value;
        };
    }

    // Dispatches on the interrupt vector, then on AH or AX. A function without a branch returns
    // with the registers unchanged, which a caller sees as an unsupported service.
    void call(uint8_t vector, bios_registers& r) {
        const uint16_t ax = r.eax & 0xffff;
        const uint8_t ah = ax >> 8, al = ax & 0xff, bl = r.ebx & 0xff;
        auto set_ax = [&](uint16_t v) { r.eax = (r.eax & 0xffff0000) | v; };
        if (vector == 0x16) {
            // Keys stay invisible until the clock has been read once, so a loop that empties the
            // keyboard buffer before the prompt finds nothing to discard.
            const bool typed = clock_calls > 0 && !keys.empty();
            if (ah == 0x01) {
                if (!typed)
                    r.eflags |= EFLAGS_ZF;
                else
                    r.eflags &= ~EFLAGS_ZF;
            } else if (ah == 0x00) {
                // A real BIOS would wait here for a key. Throwing ends a test whose key string is
                // too short instead of hanging it.
                if (!typed) throw std::runtime_error("keyboard read with no key queued");
                set_ax(uint16_t(keys.front()));
                keys.pop_front();
            }
            return;
        }
        if (vector == 0x1a && ah == 0x02) {  // one second per reading
            // Bounds a wait loop that would otherwise spin forever, since nothing else ends it
            // when no key arrives.
            if (++clock_calls > 10000) throw std::runtime_error("clock read without end");
            const int s = clock_calls % 60;
            // DH receives the seconds in BCD and wraps after 59: reading 31 gives 0x31, so EDX
            // becomes 0x3100, and reading 60 gives 0 again.
            r.edx = uint32_t((s / 10) << 4 | (s % 10)) << 8;
            r.eflags &= ~EFLAGS_CF;
            return;
        }
        if (vector != 0x10) return;
        if (ah == 0x00) {
            mode_sets.push_back(al & 0x7f);
            auto it = bios_modes.find(al & 0x7f);
            if (it == bios_modes.end()) return;  // refused: the old mode stays
            mode = al & 0x7f;
            // The scan-line choice lasts for one mode set: it is taken over here and the next one
            // falls back to 400. Getting 350 lines therefore needs AX=1201h first and a mode set
            // after it.
            scan_lines = next_scan_lines;
            next_scan_lines = 400;
            set_bda(it->second.cols, it->second.rows, 16);
            // Clears 0x8000 bytes, or 16384 cells, to a blank with attribute 7. Such a cell reads
            // as 0x0720, the value the tests look for where nothing was restored.
            for (uint32_t i = 0; i < 0x8000; i += 2) pc().memory[TEXT + i] = ' ', pc().memory[TEXT + i + 1] = 7;
        } else if (ah == 0x0f) {
            r.eax = uint32_t(80) << 8 | mode;
            r.ebx &= 0xffff00ff;
        } else if (ah == 0x03) {
            r.edx = uint32_t(cursor_row) << 8 | cursor_col;
            r.ecx = cursor_shape;
        } else if (ah == 0x02) {
            cursor_row = uint8_t(r.edx >> 8), cursor_col = uint8_t(r.edx);
        } else if (ah == 0x01) {
            cursor_shape = uint16_t(r.ecx);
        } else if (ax == 0x1112) {
            font(8);
        } else if (ax == 0x1111) {
            font(14);
        } else if (ax == 0x1201 && bl == 0x30) {
            next_scan_lines = 350;
        } else if (ax == 0x1200 && bl == 0x10) {
            // On a CGA, EBX comes back as it was passed, with BL still 0x10; that unchanged value
            // is the sign that no EGA or VGA is present.
            if (adapter > 0) r.ebx = 0x0003;
        } else if (ax == 0x1a00) {
            // Only a VGA answers with AL = 0x1a. For the other adapters AX keeps the request value
            // 0x1a00, whose AL is 0.
            if (adapter == 2) set_ax(0x001a), r.ebx = 0x0008;
        } else if (ah == 0x4f && vesa) {
            vbe(al, r);
        }
    }

    // VBE functions report in AX: 0x004f is success and 0x014f a refused call. A function number
    // without a branch leaves AX alone, which is not success either.
    void vbe(uint8_t fn, bios_registers& r) {
        auto ok = [&] { r.eax = 0x004f; };
        // Compares EDI with the low 32 bits of the block's host address, because the register
        // cannot hold a 64-bit pointer. A mismatch throws before the block is filled.
        auto names = [&](const void* block) {
            if (r.edi != uint32_t(reinterpret_cast<uintptr_t>(block)))
                throw std::runtime_error("ES:DI is not the block");
        };
        if (fn == 0x00) {
            names(&vbe_controller_info);
            vbe_controller_info.signature = 0x41534556;
            vbe_controller_info.version = vbe_version;
            vbe_controller_info.capabilities = vbe_caps;
            vbe_controller_info.mode_list_seg = 0xc000;
            vbe_controller_info.mode_list_off = vbe_list_off;
            vbe_controller_info.total_memory = 256;  // 16 MiB
            uint32_t at = 0xc0000 + vbe_list_off;
            for (uint16_t m : vbe_list) pc().memory[at++] = uint8_t(m), pc().memory[at++] = uint8_t(m >> 8);
            // With an end mark the list closes with 0xffff. Without one the rest of the segment is
            // filled with a refused number, so only the segment's end can stop the walk.
            if (vbe_list_ended)
                pc().memory[at] = pc().memory[at + 1] = 0xff;
            else
                while (at < 0xd0000) pc().memory[at++] = 0x55, pc().memory[at++] = 0x01;  // mode 0x155, refused
            ok();
        } else if (fn == 0x01) {
            names(&vbe_mode_info);
            // A walk that wraps around inside the segment would not finish by itself; the limit
            // turns it into a failing test.
            if (++vbe_mode_info_calls > 0x10000) throw std::runtime_error("mode list walked without end");
            // Only the low nine bits select the mode, so 0x4117 is answered with the data of
            // 0x117. Dropping such list entries is left to the code under test.
            auto it = vbe_modes.find(uint16_t(r.ecx & 0x1ff));
            if (it == vbe_modes.end()) {
                r.eax = 0x014f;
                return;
            }
            vbe_mode_info = it->second;
            ok();
        } else if (fn == 0x02) {
            if (!vbe_modes.count(uint16_t(r.ebx & 0x1ff))) {
                r.eax = 0x014f;
                return;
            }
            vbe_set = uint16_t(r.ebx);
            const vbe_mode_info_block& b = vbe_modes[uint16_t(r.ebx & 0x1ff)];
            // Attribute bit 4 marks graphics. Only a text mode updates the BIOS data area, so its
            // size can be read back from there after the mode set.
            if (!(b.attributes & 0x10)) set_bda(b.x_resolution, b.y_resolution, 8);
            ok();
        } else if (fn == 0x08) {
            // Succeeds only when BH asks for 8 bits and the test allows it. Otherwise EAX keeps
            // the request, which counts as a refused switch.
            if (dac8 && (r.ebx >> 8 & 0xff) == 8) ok();
        } else if (fn == 0x0a) {
            // A recognisable address for the protected-mode interface, which must turn up again in
            // vesapm_seg and vesapm_off.
            r.es = 0xc000, r.edi = 0x4321;
            ok();
        }
    }

    // Builds a mode block with graphics (bit 4) and linear frame buffer (bit 7) set in its
    // attributes. The defaults describe a direct-colour mode with one plane.
    static vbe_mode_info_block graphics(uint16_t x, uint16_t y, uint8_t bpp, uint8_t model = 6, uint8_t planes = 1) {
        vbe_mode_info_block b{};
        b.attributes = 0x9b;
        // Bits per pixel are rounded up to whole bytes: 16 gives (16 + 7) / 8 = 2, so a 1024-pixel
        // line takes 2048 bytes, and 15 bits also take 2 bytes a pixel.
        b.bytes_per_line = uint16_t(x * ((bpp + 7) / 8));
        b.x_resolution = x, b.y_resolution = y;
        b.planes = planes, b.bits_per_pixel = bpp, b.memory_model = model;
        b.image_pages = 3;
        // Pairs of size and position for red, green, blue and reserved: 5 bits at 11, 6 at 5, 5 at
        // 0. Palette modes get them too, so a test can see them replaced by the DAC width.
        const uint8_t colour[8] = {5, 11, 6, 5, 5, 0, 0, 0};
        std::copy(colour, colour + 8, b.colour);
        b.lfb_address = 0xfd000000;
        return b;
    }
    // Builds a text mode: attribute bits 4 and 7 are clear, so the mode set updates the BIOS data
    // area and no linear frame buffer is offered.
    static vbe_mode_info_block text(uint16_t cols, uint16_t rows) {
        vbe_mode_info_block b{};
        b.attributes = 0x0f;
        b.x_resolution = cols, b.y_resolution = rows;
        return b;
    }
};

// Tests with several cases call SetUp() again before each one, so it must rebuild everything a run
// changes: stage state, fake BIOS, handlers, heap end and screen.
class video_test : public setup_test {
protected:
    fake_video v;
    void SetUp() override {
        setup_test::SetUp();
        // Assigns into the same object, so the pointer captured by the handlers stays valid, and
        // does so before install() because that reads the fresh object's state.
        v = fake_video{};
        v.install();
        setup_heap_end = 0xe000;
        // A recognisable screen: cell i holds i.
        for (uint32_t i = 0; i < 80 * 25; ++i)
            pc().memory[TEXT + 2 * i] = uint8_t(i), pc().memory[TEXT + 2 * i + 1] = uint8_t(i >> 8);
    }
    // Joins the two bytes with the character low and the attribute high, which matches the fill
    // pattern: cell 1000 reads back as 0x03e8.
    uint16_t cell(uint32_t i) const { return uint16_t(pc().memory[TEXT + 2 * i] | pc().memory[TEXT + 2 * i + 1] << 8); }
    std::vector<std::pair<uint16_t, uint8_t>> crtc_writes() const {
        std::vector<std::pair<uint16_t, uint8_t>> w;
        // Pairs an index write to 0x3d4 with the data write to 0x3d5 right after it and steps over
        // both. An index written only for a read has no such partner and is left out.
        for (size_t i = 0; i + 1 < pc().port_writes.size(); ++i)
            if (pc().port_writes[i].first == 0x3d4 && pc().port_writes[i + 1].first == 0x3d5)
                w.emplace_back(pc().port_writes[i].second, pc().port_writes[i + 1].second), ++i;
        return w;
    }
    // vid_mode is both input and result: the step may replace it, as the menu tests check after
    // the call.
    void run(uint16_t vid_mode) {
        setup_params.hdr.vid_mode = vid_mode;
        choose_video_mode();
    }
    void keys(const std::string& s) { v.keys.insert(v.keys.end(), s.begin(), s.end()); }
};

// vid_mode numbers of text modes: what is set and what screen_info tells.
struct text_case {
    const char* what;
    int adapter;
    // BIOS mode the machine is in before the step runs.
    uint8_t start_mode;
    uint16_t vid_mode;
    uint8_t mode, cols, lines;
    std::vector<uint8_t> sets;  // AH=00h modes, in order
};

TEST_F(video_test, text_modes_by_number_position_and_size) {
    // A size code holds rows high and columns low: 0x1950 is 0x19 = 25 rows by 0x50 = 80 columns.
    // 0x0f02 sets mode 3 twice because 350 scan lines only apply from the following mode set; the
    // 8-line font then gives 350 / 8 = 43 rows.
    const text_case cases[] = {
        {"normal on VGA", 2, 3, 0xffff, 3, 80, 25, {3}},
        {"normal on a monochrome screen", 2, 7, 0xffff, 7, 80, 25, {7}},
        {"extended: 8-point font", 2, 3, 0xfffe, 3, 80, 50, {3}},
        {"0x0f01 80x50", 2, 3, 0x0f01, 3, 80, 50, {3}},
        {"0x0f02 80x43 at 350 lines", 2, 3, 0x0f02, 3, 80, 43, {3, 3}},
        {"0x0f03 80x28", 2, 3, 0x0f03, 3, 80, 28, {3}},
        {"menu position 1", 2, 3, 0x0001, 3, 80, 50, {3}},
        {"size code 80x25", 2, 3, 0x1950, 3, 80, 25, {3}},
        {"EGA 80x43 by position", 1, 3, 0x0001, 3, 80, 43, {3}},
        {"BIOS mode 0x07 through the BIOS card range", 2, 3, 0x0107, 7, 80, 25, {7}},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        v.adapter = c.adapter;
        v.mode = c.start_mode;
        run(c.vid_mode);
        const boot::screen_info& si = setup_params.screen_info;
        EXPECT_EQ(si.orig_video_mode, c.mode);
        EXPECT_EQ(si.orig_video_cols, c.cols);
        EXPECT_EQ(si.orig_video_lines, c.lines);
        EXPECT_EQ(v.mode_sets, c.sets);
        EXPECT_EQ(setup_params.hdr.vid_mode, c.vid_mode) << "the number as given, not the table id";
        EXPECT_EQ(si.orig_video_isVGA, c.adapter == 2 ? 1 : 0);
        EXPECT_EQ(si.orig_video_ega_bx, c.adapter ? 0x0003 : 0x0010);
        // An empty screen shows that the number was accepted without an error message or a menu.
        EXPECT_EQ(pc().screen, "");
    }
}

TEST_F(video_test, keep_mode_touches_nothing) {
    v.cursor_shape = 0x2000;  // cursor off
    run(0x0f04);
    EXPECT_TRUE(v.mode_sets.empty());
    EXPECT_EQ(cell(100), 100) << "screen untouched";
    EXPECT_EQ(setup_params.screen_info.orig_video_lines, 25);
    EXPECT_EQ(setup_params.screen_info.flags & 1, 1) << "no-cursor flag";
    // Each recorded call pairs the vector with AX, so 0x0200 under the mask is AH=02h, set cursor
    // position.
    for (auto c : pc().bios_calls) EXPECT_FALSE(c.first == 0x10 && (c.second & 0xff00) == 0x0200) << "cursor moved";
}

TEST_F(video_test, screen_is_restored_into_the_new_geometry) {
    v.cursor_row = 24, v.cursor_col = 79;
    run(0x0f01);  // 80x25 -> 80x50
    // The first, a middle and the last of the 2000 saved cells; all keep their index because both
    // screens are 80 columns wide.
    for (uint32_t i : {0u, 1000u, 80u * 25 - 1}) EXPECT_EQ(cell(i), i) << "cell " << i;
    EXPECT_EQ(cell(80 * 25), 0x0720) << "rows beyond the saved ones are blank";
    EXPECT_EQ(cell(80 * 50 - 1), 0x0720);
    EXPECT_EQ(v.cursor_row, 24);
    EXPECT_EQ(setup_params.screen_info.orig_y, 24);

    // Back from 50 rows to 25 with the cursor below the new screen: clamped.
    SetUp();
    v.set_bda(80, 50, 8);
    display_adapter = 2;  // the first recording reads the BDA rows
    v.cursor_row = 45, v.cursor_col = 3;
    // SetUp() filled only 25 rows, so the pattern is extended over all 4000 cells of the 50-row
    // screen.
    for (uint32_t i = 0; i < 80 * 50; ++i)
        pc().memory[TEXT + 2 * i] = uint8_t(i), pc().memory[TEXT + 2 * i + 1] = uint8_t(i >> 8);
    run(0xffff);
    EXPECT_EQ(setup_params.screen_info.orig_video_lines, 25);
    // Cell 1999 still holds 1999: the restore starts at the top and cuts off the rows that no
    // longer fit.
    EXPECT_EQ(cell(80 * 25 - 1), 80 * 25 - 1);
    EXPECT_EQ(v.cursor_row, 24);
    EXPECT_EQ(v.cursor_col, 3);
}

TEST_F(video_test, without_heap_nothing_is_saved_or_restored) {
    // The screen needs 80 * 25 * 2 = 4000 bytes, and 512 more must remain free. With 511 the save
    // is skipped.
    setup_heap_end = 0x5a00 + 80 * 25 * 2 + 511;  // one byte short
    run(0xffff);
    EXPECT_EQ(screen_save.cells, nullptr);
    EXPECT_EQ(cell(100), 0x0720) << "the BIOS-cleared screen stays";
    // In the second case the end lies 0x800 below the heap's start; an unsigned difference would
    // look like a huge free area, yet it must count as no room.
    for (uint32_t end : {0x5a00u, 0x5200u}) {  // no heap; a heap end below the data's end
        SCOPED_TRACE(end);
        SetUp();
        v.vesa = true;
        v.vbe_list = {0x117};
        v.vbe_modes[0x117] = fake_video::graphics(1024, 768, 16);
        setup_heap_end = end;
        run(0xffff);
        EXPECT_EQ(screen_save.cells, nullptr);
        EXPECT_EQ(video_cards[1].mode_count, 0);
        EXPECT_EQ(setup_heap_ptr, 0x5a00u) << "nothing allocated";
    }
}

TEST_F(video_test, vga_register_programming) {
    run(0x0f05);  // 480 scan lines, vertical end 479
    // Register 0x11 comes first because its bit 7 write-protects registers 0 to 7, which include
    // 0x06 and 0x07. The vertical end 479 is 0x1df: 0xdf goes to register 0x12 and bit 8 to bit 1
    // of register 0x07.
    EXPECT_EQ(crtc_writes(), (std::vector<std::pair<uint16_t, uint8_t>>{{0x11, 0x0c},
                                                                        {0x06, 0x0b},
                                                                        {0x07, 0x3e},
                                                                        {0x10, 0xea},
                                                                        {0x12, 0xdf},
                                                                        {0x15, 0xe7},
                                                                        {0x16, 0x04},
                                                                        {0x07, 0x3e},
                                                                        {0x12, 0xdf}}));
    bool misc = false;
    // The fake returns 0x67 for this register, so the expected 0xe7 differs only in bit 7.
    for (auto w : pc().port_writes) misc |= w == std::make_pair(uint16_t(0x3c2), uint8_t(0xe7));
    EXPECT_TRUE(misc) << "miscellaneous output: clock bits kept, 480-line polarity";

    // 0x8f02: 80x43 with the 8-point font, then the vertical end recomputed:
    // 43 * 8 - 1 = 343 = 0x157.
    SetUp();
    // Starts with the write protection on (0x8e), so the expected 0x0e shows it being lifted. In
    // register 0x07 the mask 0xbd clears bits 1 and 6, which hold bits 8 and 9 of the vertical
    // end; 0x157 sets only the first: 0x1f, 0x1d, 0x1f.
    v.crtc[0x11] = 0x8e, v.crtc[0x07] = 0x1f;
    run(0x8f02);
    EXPECT_EQ(setup_params.screen_info.orig_video_lines, 43);
    EXPECT_EQ(crtc_writes(),
              (std::vector<std::pair<uint16_t, uint8_t>>{{0x11, 0x0e}, {0x12, 0x57}, {0x07, (0x1f & 0xbd) | 0x02}}));
}

TEST_F(video_test, vesa_graphics_mode_fills_screen_info) {
    v.vesa = true;
    // 0x4117 names 0x117 again with a flag bit, and the fake would answer it. Together with the
    // planar 0x110 it must be left out, hence the count of 2.
    v.vbe_list = {0x117, 0x101, 0x4117, 0x110};
    v.vbe_modes[0x117] = fake_video::graphics(1024, 768, 16);
    v.vbe_modes[0x101] = fake_video::graphics(640, 480, 8, 4);
    v.vbe_modes[0x110] = fake_video::graphics(640, 480, 15, 3);  // planar: not listed
    // Direct VESA numbers are the mode plus 0x200: 0x117 becomes 0x0317.
    run(0x0317);
    EXPECT_EQ(v.vbe_set, 0x4117) << "set with the linear frame buffer";
    EXPECT_EQ(video_cards[1].mode_count, 2);
    EXPECT_EQ(graphics_mode_active, 1);
    const boot::screen_info& si = setup_params.screen_info;
    EXPECT_EQ(si.orig_video_isVGA, 0x23);
    EXPECT_EQ(si.lfb_width, 1024);
    EXPECT_EQ(si.lfb_height, 768);
    EXPECT_EQ(si.lfb_depth, 16);
    EXPECT_EQ(si.lfb_linelength, 2048);
    EXPECT_EQ(si.lfb_base, 0xfd000000u);
    EXPECT_EQ(si.lfb_size, 256u);
    EXPECT_EQ(si.pages, 3);
    EXPECT_EQ(si.vesa_attributes, 0x9b);
    EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos, si.blue_size, si.blue_pos}),
              (std::vector<int>{5, 11, 6, 5, 5, 0}));
    EXPECT_EQ(si.vesapm_seg, 0xc000);
    EXPECT_EQ(si.vesapm_off, 0x4321);
    for (auto c : pc().bios_calls)
        EXPECT_FALSE(c.first == 0x10 && (c.second & 0xff00) == 0x0200) << "no text restore on a graphics screen";
}

TEST_F(video_test, vesa_palette_modes_report_the_dac_width) {
    struct dac_case {
        const char* what;
        uint32_t caps;
        bool dac8;
        uint8_t width;
    } cases[] = {{"fixed DAC", 0, true, 6}, {"switchable DAC", 1, true, 8}, {"switch refused", 1, false, 6}};
    // The first case would grant 8 bits but does not announce a switchable DAC, so the width must
    // stay 6: the capability bit has to be respected, not just the answer to the request.
    for (const dac_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        v.vesa = true;
        v.vbe_caps = c.caps, v.dac8 = c.dac8;
        v.vbe_list = {0x101};
        v.vbe_modes[0x101] = fake_video::graphics(640, 480, 8, 4);
        run(0x0301);
        const boot::screen_info& si = setup_params.screen_info;
        EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos, si.blue_size, si.blue_pos,
                                    si.rsvd_size, si.rsvd_pos}),
                  (std::vector<int>{c.width, 0, c.width, 0, c.width, 0, c.width, 0}));
    }
}

TEST_F(video_test, vesa_modes_outside_the_list_and_refused_probes) {
    // Not in the mode list: set through the card's direct range.
    v.vesa = true;
    v.vbe_list = {};
    v.vbe_modes[0x10c] = fake_video::text(132, 60);
    run(0x030c);
    EXPECT_EQ(v.vbe_set, 0x010c) << "text mode without the linear bit";
    EXPECT_EQ(setup_params.screen_info.orig_video_cols, 132);
    EXPECT_EQ(setup_params.screen_info.orig_video_lines, 60);
    EXPECT_EQ(graphics_mode_active, 0);

    // A VBE below 1.2 lists nothing; its direct-range modes still work.
    SetUp();
    v.vesa = true;
    v.vbe_version = 0x0101;
    v.vbe_list = {0x117};
    v.vbe_modes[0x117] = fake_video::graphics(1024, 768, 16);
    // 0x0101 is VBE 1.1, so the mode is absent from the list although the BIOS offers it; the
    // direct number reaches it all the same.
    run(0x0317);
    EXPECT_EQ(video_cards[1].mode_count, 0);
    EXPECT_EQ(v.vbe_set, 0x4117);

    // Menu positions count only entries with a resolution: position 7 is
    // the first VESA entry with one, past a mode that reports none.
    SetUp();
    v.vesa = true;
    v.vbe_list = {0x108, 0x117};
    v.vbe_modes[0x108] = fake_video::text(0, 0);
    v.vbe_modes[0x117] = fake_video::graphics(1024, 768, 16);
    // The VGA entries take positions 0 to 6. Mode 0x108 has no resolution and gets no position, so
    // 0x117 becomes 7, while mode_count still counts both.
    run(0x0007);
    EXPECT_EQ(video_cards[1].mode_count, 2);
    EXPECT_EQ(v.vbe_set, 0x4117);

    // A heap for two entries lists two.
    SetUp();
    v.vesa = true;
    v.vbe_list = {0x101, 0x117, 0x118};
    for (uint16_t m : v.vbe_list) v.vbe_modes[m] = fake_video::graphics(800, 600, 32);
    // Sixteen bytes for two entries means 8 bytes per entry; the third mode must be dropped rather
    // than written past the heap's end.
    setup_heap_end = 0x5a00 + 16;
    run(0x0f04);
    EXPECT_EQ(video_cards[1].mode_count, 2);
}

// A mode list without its 0xffff mark ends with its segment instead of
// wrapping around to offset 0.
TEST_F(video_test, vesa_mode_list_without_end_mark_stops_at_its_segment_end) {
    v.vesa = true;
    v.vbe_list = {0x117, 0x118};
    v.vbe_list_off = 0xfff0;  // room for 8 numbers
    v.vbe_list_ended = false;
    for (uint16_t m : v.vbe_list) v.vbe_modes[m] = fake_video::graphics(800, 600, 32);
    run(0x0f04);
    EXPECT_EQ(video_cards[1].mode_count, 2);
    // From 0xfff0 to the segment's end there are 16 bytes: the two listed numbers and six refused
    // fillers, each asked about once.
    EXPECT_EQ(v.vbe_mode_info_calls, 8) << "every number up to the segment's end, and no further";
}

TEST_F(video_test, undefined_number_falls_back_to_the_menu) {
    v.adapter = 0;  // CGA: only 80x25
    run(0x0f01);
    EXPECT_EQ(pc().screen, "Undefined video mode number: f01\r\n"
                           "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n");
    EXPECT_EQ(setup_params.hdr.vid_mode, 0x0f04) << "timed out: the current mode is kept";
    EXPECT_TRUE(v.mode_sets.empty());
    // Each reading advances one second, so 30 seconds take a first reading and 30 more; one
    // further reading is tolerated.
    EXPECT_GE(v.clock_calls, 31);
    EXPECT_LE(v.clock_calls, 32);
}

// Menu input: keys typed and the mode number that results.
struct menu_case {
    const char* what;
    const char* keys;
    uint16_t vid_mode;
    std::vector<uint8_t> sets;
    const char* echoed;  // text after the entry prompt, "" when not reached
};

TEST_F(video_test, menu_input) {
    // The first Enter opens the list and the second ends the entry. A backspace on an empty entry
    // echoes nothing, while one after a character echoes "\b \b" to wipe it. Of "0f005" the fifth
    // character is neither stored nor echoed, which leaves 0x0f00.
    const menu_case cases[] = {
        {"space", " ", 0x0f04, {}, ""},
        {"other keys ring the bell", "xy ", 0x0f04, {}, ""},
        {"enter, empty entry", "\r\r", 0x0f04, {}, "\r\n"},
        {"position 5: 80x34", "\r5\r", 0x0005, {3}, "5\r\n"},
        {"F00", "\rF00\r", 0x0f00, {3}, "F00\r\n"},
        {"backspace drops one", "\r\b1\b2\r", 0x0002, {3, 3}, "1\b \b2\r\n"},
        {"five characters keep four", "\r0f005\r", 0x0f00, {3}, "0f00\r\n"},
    };
    for (const menu_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        keys(c.keys);
        run(0xfffd);
        EXPECT_EQ(setup_params.hdr.vid_mode, c.vid_mode);
        EXPECT_EQ(v.mode_sets, c.sets);
        // Leftover keys would mean that the menu ended before reading the whole input.
        EXPECT_TRUE(v.keys.empty());
        const std::string& s = pc().screen;
        const std::string prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";
        const size_t at = s.find(prompt);
        if (*c.echoed == 0) {
            EXPECT_EQ(at, std::string::npos);
        } else {
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(s.substr(at + prompt.size(), strlen(c.echoed)), c.echoed);
        }
        const bool other_keys = std::string(c.keys).find('x') != std::string::npos;
        // The bell sounds once for each unknown key, here x and y; the space then continues the
        // boot.
        EXPECT_EQ(std::count(s.begin(), s.end(), '\a'), other_keys ? 2 : 0);
    }
}

TEST_F(video_test, menu_list_text) {
    keys("\r\r");
    run(0xfffd);
    // F04 keeps the current mode and has no row of its own, so positions and numbers part there:
    // position 4 is F05.
    EXPECT_EQ(pc().screen, "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
                           "Mode: Resolution:  Type: \r\n"
                           "0 F00   80x25      VGA   \r\n"
                           "1 F01   80x50      VGA   \r\n"
                           "2 F02   80x43      VGA   \r\n"
                           "3 F03   80x28      VGA   \r\n"
                           "4 F05   80x30      VGA   \r\n"
                           "5 F06   80x34      VGA   \r\n"
                           "6 F07   80x60      VGA   \r\n"
                           "Enter a video mode or \"scan\" to scan for additional modes: \r\n");
}

TEST_F(video_test, long_lists_use_three_columns_and_run_out_of_keys) {
    v.vesa = true;
    // Each mode gets its own width, 640 plus its index, so a row in the output identifies its
    // entry.
    for (uint16_t m = 0x100; m < 0x100 + 33; ++m) {
        v.vbe_list.push_back(m);
        v.vbe_modes[m] = fake_video::graphics(uint16_t(640 + m - 0x100), 480, 8, 4);
    }
    keys("\r\r");
    run(0xfffd);
    const std::string& s = pc().screen;
    EXPECT_NE(s.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"),
              std::string::npos);
    // 7 VGA + 33 VESA entries: keys 0-9, a-z, then blanks from the 37th on.
    EXPECT_NE(s.find("0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"),
              std::string::npos);
    // Position 35, the last with a key, is VESA entry 35 - 7 = 28: mode 0x11c, shown as 31C with
    // width 640 + 28 = 668. The next entry has a blank instead of a key.
    EXPECT_NE(s.find("z 31C  668x480x8   VESA  \r\n  31D  669x480x8   VESA  "), std::string::npos);
    // Forty entries in rows of three leave one in the last row, which still needs its line end
    // before the prompt.
    EXPECT_NE(s.find("  320  672x480x8   VESA  \r\nEnter"), std::string::npos) << "last line completed";
}

TEST_F(video_test, scan_probes_bios_modes_once) {
    v.bios_modes[0x54] = {132, 43, false};
    v.bios_modes[0x5f] = {80, 30, true};  // graphics: not a text mode
    v.bios_modes[0x20] = {80, 25, false};
    v.crtc[0x0f] = 0;
    // Enter opens the list, each "scan" shows it again, and the final empty entry keeps the
    // current mode: three lists in all.
    keys("\rscan\rscan\r\r");
    run(0xfffd);
    // Of the three added modes 0x5f is rejected because the registers report graphics. The others
    // are listed in ascending order with 0x100 added to the BIOS number.
    ASSERT_EQ(video_cards[2].mode_count, 2);
    EXPECT_EQ(video_cards[2].modes[0].id, 0x120);
    EXPECT_EQ(video_cards[2].modes[1].id, 0x154);
    EXPECT_EQ(video_cards[2].modes[1].cols, 132);
    EXPECT_EQ(video_cards[2].modes[1].rows, 43);
    const size_t tries = v.mode_sets.size();
    // Refused attempts count too, so probing 0x14 to 0x7f makes at least 108 mode sets; restoring
    // the original mode adds more.
    EXPECT_GE(tries, size_t(0x7f - 0x14 + 1));
    EXPECT_EQ(v.mode, 3) << "the original mode is set back";
    const std::string& s = pc().screen;
    // Seven VGA entries take positions 0 to 6 and 0x120 takes 7, which leaves 8 for 0x154.
    EXPECT_NE(s.find("8 154  132x43      BIOS  "), std::string::npos);
    // The second scan lists the same modes without probing again.
    size_t lists = 0;
    for (size_t at = s.find("Mode: Resolution:"); at != std::string::npos; at = s.find("Mode: Resolution:", at + 1))
        ++lists;
    EXPECT_EQ(lists, 3u);
    EXPECT_EQ(setup_params.hdr.vid_mode, 0x0f04);
}

TEST_F(video_test, failed_bios_mode_returns_to_the_original) {
    // Mode 0x17 is refused and leaves the BIOS in mode 0x13.
    v.bios_modes[0x13] = {40, 25, true};
    // Replaces the handler that SetUp() installed. Only the request for mode 0x17 is answered
    // here, by switching to the wrong mode; other calls go on to the usual fake.
    pc().bios = [this](uint8_t vec, bios_registers& r) {
        if (vec == 0x10 && (r.eax & 0xffff) == 0x0017) {
            v.mode_sets.push_back(0x17);
            v.mode = 0x13;
            return;
        }
        v.call(vec, r);
    };
    // The failed number leads to the menu, and the space leaves it without choosing a mode.
    keys(" ");
    run(0x0117);
    EXPECT_EQ(v.mode, 3) << "original mode set back";
    EXPECT_NE(pc().screen.find("Undefined video mode number: 117\r\n"), std::string::npos);
}

}  // namespace
