// Graphics output in both calling forms: the "video=efifb:" parser, the
// choice of device and mode, the mode listing, screen_info from a GOP mode
// or from the UGA fallback, and firmware without either protocol.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "boot/boot_params.h"
#include "efistub/exit_boot.h"
#include "efistub/graphics.h"
#include "stub_fixture.h"

namespace {

using namespace efi;
using fakefw::service;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using mode = fakefw::graphics_unit::gop_mode;

// Stride equals width here, so a line of a 32-bit mode is four bytes times the width: 1024 gives
// the 4096 expected below.
mode rgb(uint32_t w, uint32_t h) { return {w, h, PixelRedGreenBlueReserved8BitPerColor, {}, w}; }
mode bgr(uint32_t w, uint32_t h) { return {w, h, PixelBlueGreenRedReserved8BitPerColor, {}, w}; }
// The stride is eight pixels more than the width, so a result computed from the width instead of
// the stride fails. A 640-wide mode at 16 bits must give 648 * 2 = 1296 bytes per line. Masks go
// in as red, green, blue, reserved.
mode bitmask(uint32_t w, uint32_t h, uint32_t r, uint32_t g, uint32_t b, uint32_t x = 0) {
    return {w, h, PixelBitMask, {r, g, b, x}, w + 8};
}
// No frame buffer to draw into directly, so the tests below expect such a mode to be refused when
// asked for and its device passed over when it is current.
mode blt(uint32_t w, uint32_t h) { return {w, h, PixelBltOnly, {}, w}; }

// --- The parser ---------------------------------------------------------------------

TEST(video_options, items_and_their_requests) {
    struct row {
        const char* text;
        // In field order: kind, mode number or width, height, format, depth. Format is -1 for no
        // preference, 0 for rgb and 1 for bgr; depth 0 means no preference.
        video_request_record want;
    };
    // Numbers follow C prefixes, so 010 is octal 8. Depth 280 wraps to 280 - 256 = 24. Items apply
    // from left to right onto one record: in "800x600-bgr,mode=1" the 1 replaces 800, while height
    // 600 and format 1 stay behind from the first item.
    const row rows[] = {
        {"mode=3", {video_mode_number, 3, 0, 0, 0}},
        {"mode=0x10", {video_mode_number, 16, 0, 0, 0}},
        {"mode=010", {video_mode_number, 8, 0, 0, 0}},
        // No number is mode 0, asked for like any other.
        {"mode=", {video_mode_number, 0, 0, 0, 0}},
        {"auto,mode=", {video_mode_number, 0, 0, 0, 0}},
        {"mode=,list", {video_list, 0, 0, 0, 0}},
        {"1024x768", {video_resolution, 1024, 768, -1, 0}},
        {"1024x768-rgb", {video_resolution, 1024, 768, 0, 0}},
        {"1024x768-bgr", {video_resolution, 1024, 768, 1, 0}},
        {"1024x768-24", {video_resolution, 1024, 768, -1, 24}},
        {"1024x768-280", {video_resolution, 1024, 768, -1, 24}},  // depth kept in 8 bits
        {"auto", {video_auto, 0, 0, 0, 0}},
        {"list", {video_list, 0, 0, 0, 0}},
        {"list,auto", {video_auto, 0, 0, 0, 0}},
        {",,list,", {video_list, 0, 0, 0, 0}},
        // Rejected items leave the request as it was.
        {"1024x768x", {}},
        {"mode=2k", {}},
        {"mode=-1", {}},
        {"1024x", {}},
        {"1024x768-", {}},
        {"1024x768-rgbx", {}},
        {"1024x768-xyz", {}},
        {"listx,autox,mode", {}},
        {"auto,1024x768x", {video_auto, 0, 0, 0, 0}},
        // Kinds 1 and 2 share the second field; only kind 2 writes the rest.
        {"800x600-bgr,mode=1", {video_mode_number, 1, 600, 1, 0}},
        {"640x480-16,list", {video_list, 640, 480, -1, 16}},
    };
    for (const row& r : rows) {
        // The parser writes into this global and leaves it alone for a rejected item, so without
        // the reset a row that wants {} would see the request of the row before.
        video_request = {};
        parse_video_options(r.text);
        const video_request_record& got = video_request;
        EXPECT_EQ(got.kind, r.want.kind) << r.text;
        EXPECT_EQ(got.mode_or_width, r.want.mode_or_width) << r.text;
        EXPECT_EQ(got.height, r.want.height) << r.text;
        EXPECT_EQ(got.format, r.want.format) << r.text;
        EXPECT_EQ(got.depth, r.want.depth) << r.text;
    }
    // This test runs without the fixture, so it clears the last row's list request itself rather
    // than leave it for a later test in the same process.
    video_request = {};
}

// --- The step against the fake firmware ----------------------------------------------

class graphics : public stub_test {
protected:
    // Two new handles in the order LocateHandle lists them.
    std::pair<uint64_t, uint64_t> two_handles() {
        // Tests that depend on which handle is met first need them sorted; the order of the two
        // new_handle() calls is not relied on.
        const uint64_t a = fw->new_handle(), b = fw->new_handle();
        return {std::min(a, b), std::max(a, b)};
    }
    // Returns the protocol instance, not the handle, because gop_current() is asked by instance.
    // The frame buffer size is fixed at 0x800000 and differs from the lfb_size the tests expect,
    // which comes from line length and height.
    uint64_t gop(std::vector<mode> modes, uint32_t current = 0, uint64_t base = 0x80000000, bool console = true) {
        const uint64_t h = fw->new_handle();
        const uint64_t instance = fw->graphics().add_gop(h, std::move(modes), current, base, 0x800000);
        if (console) fw->add_protocol(h, CONSOLE_OUT_DEVICE_GUID, 1);
        return instance;
    }
    // The graphics step after "video=efifb:<options>" (none for nullptr),
    // on a screen_info full of stale bytes.
    boot::screen_info step(const char* options = nullptr) {
        // Parsing only records the request; setup_graphics() acts on it later. With nullptr the
        // global stays as it is, so a caller looping over rows has to reset the stub globals
        // first.
        if (options != nullptr) parse_video_options(options);
        auto* bp = static_cast<boot::boot_params*>(fw->alloc_data(sizeof(boot::boot_params)));
        // The step has to clear the whole record, not just fill in its own fields: any byte it
        // misses stays 0xee and shows up in the comparisons through raw().
        std::memset(&bp->screen_info, 0xee, sizeof(bp->screen_info));
        run([&] { setup_graphics(bp); });
        // Checked while bp is still allocated, so bp must not come from the pool that is counted
        // here.
        EXPECT_THAT(fw->pool_blocks(), IsEmpty()) << "handle list or mode information not freed";
        return bp->screen_info;
    }
};
STUB_FORMS(graphics);

// Comparing bytes rather than named fields also catches stale data in members that no expectation
// mentions.
std::vector<uint8_t> raw(const boot::screen_info& si) {
    const auto* p = reinterpret_cast<const uint8_t*>(&si);
    return {p, p + sizeof(si)};
}

TEST_P(graphics, the_current_mode_in_screen_info) {
    struct row {
        const char* what;
        mode m;
        uint64_t base;
        uint16_t depth, linelength;
        // A size runs from the lowest to the highest set bit of the mask, holes included, and a
        // position is the lowest set bit. 0xf800 gives {5, 11}; 0xf0f0 has eight bits set but
        // spans bits 4 to 15, so it gives {12, 4}.
        uint8_t colours[8];  // red size/pos, green, blue, reserved
        // Bit 1 is added when the base needs more than 32 bits: 0x812345000 splits into lfb_base
        // 0x12345000 and ext_lfb_base 0x8, and the value becomes 3.
        uint32_t capabilities;
    };
    const row rows[] = {
        {"red-green-blue", rgb(1024, 768), 0x80000000, 32, 4096, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
        {"blue-green-red", bgr(800, 600), 0xc0000000, 32, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
        {"5:6:5 bit mask",
         bitmask(640, 480, 0xf800, 0x07e0, 0x001f),
         0x80000000,
         16,
         648 * 2,
         {5, 11, 6, 5, 5, 0, 0, 0},
         1},
        {"mask with a hole, reserved bits",
         bitmask(640, 480, 0x00ff0000, 0x0000f0f0, 0xf, 0xff000000),
         0x80000000,
         32,
         648 * 4,
         {8, 16, 12, 4, 4, 0, 8, 24},
         1},
        {"frame buffer above 4 GiB", rgb(1280, 1024), 0x812345000ull, 32, 5120, {8, 0, 8, 8, 8, 16, 8, 24}, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The old firmware goes first, because assigning the make_unique result alone would build
        // the new one while the old still exists. The globals are reset in between so that nothing
        // from one row reaches the next.
        fw.reset();
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        // The mode under test is number 1 and current, behind a blt mode 0, so code that read mode
        // 0 instead of the current one would fail.
        gop({blt(320, 200), r.m}, 1, r.base);
        const boot::screen_info si = step();
        boot::screen_info want{};
        want.orig_video_isVGA = 0x70;
        want.lfb_width = static_cast<uint16_t>(r.m.width);
        want.lfb_height = static_cast<uint16_t>(r.m.height);
        want.lfb_depth = r.depth;
        want.lfb_base = static_cast<uint32_t>(r.base);
        want.ext_lfb_base = static_cast<uint32_t>(r.base >> 32);
        want.lfb_linelength = r.linelength;
        // Line length times height, not the size of the frame buffer the firmware reports: 4096 *
        // 768 = 0x300000 for the first row, against 0x800000 from gop().
        want.lfb_size = static_cast<uint32_t>(r.linelength) * want.lfb_height;
        // Relies on the eight size and position bytes lying next to each other in screen_info,
        // starting at red_size.
        std::memcpy(&want.red_size, r.colours, 8);
        want.pages = 1;
        want.capabilities = r.capabilities;
        EXPECT_EQ(raw(si), raw(want));
        EXPECT_THAT(fw->graphics().state.set_mode_calls, IsEmpty());
        EXPECT_EQ(console_output(), "");
    }
}

TEST_P(graphics, the_mode_the_option_asks_for) {
    // The index is the mode number, 0 to 7, so "mode=8" is the first invalid one. 1024x768 and
    // 1920x1080 each appear at 16 and at 32 bits: a bare size takes the first match, mode 1, while
    // auto takes the largest area and then the greater depth, mode 4. Mode 7 would be larger still
    // but cannot be described, so auto has to pass over it.
    const std::vector<mode> modes = {
        rgb(640, 480),
        bitmask(1024, 768, 0xf800, 0x07e0, 0x001f),  // 16 bits
        bgr(1024, 768),
        bitmask(1920, 1080, 0x7c00, 0x03e0, 0x001f, 0x8000),  // 16 bits
        rgb(1920, 1080),
        blt(800, 600),
        [] {
            mode m = rgb(1280, 1024);
            m.query_fails = true;
            return m;
        }(),
        [] {
            // The query succeeds but hands back no information; the stub must treat that like a
            // failed query and not read through the missing pointer.
            mode m = rgb(2560, 1600);
            m.query_gives_no_info = true;
            return m;
        }(),
    };
    struct row {
        const char* options;
        uint32_t chosen;
        const char* printed;
    };
    const row rows[] = {
        {nullptr, 0, ""},
        {"mode=0", 0, ""},
        {"mode=2", 2, ""},
        {"mode=8", 0, "EFI stub: ERROR: Requested mode is invalid\n"},
        {"mode=6", 0, "EFI stub: ERROR: Couldn't get mode information\n"},
        {"mode=7", 0, "EFI stub: ERROR: Couldn't get mode information\n"},  // no Info
        {"mode=5", 0, "EFI stub: ERROR: Invalid PixelFormat\n"},
        {"640x480-rgb-", 0, ""},  // skipped
        {"640x480", 0, ""},
        {"1024x768", 1, ""},
        {"1024x768-bgr", 2, ""},
        {"1024x768-16", 1, ""},
        {"1024x768-32", 2, ""},
        {"1024x768-24", 0, "EFI stub: ERROR: Couldn't find requested mode\n"},
        {"800x600", 0, "EFI stub: ERROR: Couldn't find requested mode\n"},
        {"auto", 4, ""},
        {"list,auto", 4, ""},
    };
    for (const row& r : rows) {
        const char* what = r.options != nullptr ? r.options : "(no option)";
        SCOPED_TRACE(what);
        fw.reset();
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        const uint64_t instance = gop(modes);
        const boot::screen_info si = step(r.options);
        EXPECT_EQ(fw->graphics().gop_current(instance), r.chosen);
        // Mode 0 is already current. Whether it was asked for, matched by size or kept after an
        // error, SetMode must not be called; any other choice takes exactly one call.
        if (r.chosen == 0)
            EXPECT_THAT(fw->graphics().state.set_mode_calls, IsEmpty());
        else
            EXPECT_THAT(fw->graphics().state.set_mode_calls, ElementsAreArray({r.chosen}));
        EXPECT_EQ(si.lfb_width, modes[r.chosen].width);
        EXPECT_EQ(si.lfb_height, modes[r.chosen].height);
        EXPECT_EQ(console_output(), r.printed);
    }
}

TEST_P(graphics, auto_ties_go_to_the_current_mode_then_the_lower_number) {
    // Modes 1 and 2 tie on area and depth. From mode 0 the lower number wins, giving 1; from mode
    // 2 the current mode is kept although 1 comes earlier.
    const std::vector<mode> modes = {rgb(640, 480), rgb(1024, 768), bgr(1024, 768), bgr(800, 600)};
    for (uint32_t current : {0u, 2u}) {
        SCOPED_TRACE(current);
        fw.reset();
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        const uint64_t instance = gop(modes, current);
        step("auto");
        EXPECT_EQ(fw->graphics().gop_current(instance), current == 0 ? 1u : 2u);
    }
}

TEST_P(graphics, a_failed_set_mode_describes_the_mode_then_current) {
    const uint64_t instance = gop({rgb(640, 480), bgr(1024, 768)});
    fw->graphics().state.set_mode_fails = true;
    // The requested mode is valid and would give width 1024, so the 640 below shows that the
    // description is taken from the mode really in force after the failure.
    const boot::screen_info si = step("mode=1");
    EXPECT_EQ(fw->graphics().gop_current(instance), 0u);
    EXPECT_EQ(si.lfb_width, 640u);
    EXPECT_EQ(console_output(), "EFI stub: ERROR: Failed to set requested mode\n");
}

TEST_P(graphics, the_listing_and_its_wait) {
    // Mode 5 counts in the "0-5" of the heading but gets no line, as its query fails. Empty masks
    // add up to no depth, so mode 3 prints nothing after the dash yet is not marked unusable.
    // Format 7 is outside the known ones and prints as xxx.
    const std::vector<mode> modes = {
        rgb(640, 480),
        bitmask(1024, 768, 0xf800, 0x07e0, 0x001f),
        blt(800, 600),
        bitmask(320, 200, 0, 0, 0),
        {100, 100, 7, {}, 100},
        [] {
            mode m = rgb(1280, 1024);
            m.query_fails = true;
            return m;
        }(),
    };
    const std::string listing = "Available graphics modes are 0-5\n"
                                "  * = current mode\n"
                                "  - = unusable mode\n"
                                "Mode   0 * : Resolution 640x480-rgb\n"
                                "Mode   1   : Resolution 1024x768-16\n"
                                "Mode   2  -: Resolution 800x600-blt\n"
                                "Mode   3   : Resolution 320x200-\n"
                                "Mode   4  -: Resolution 100x100-xxx\n"
                                "\nPress any key to continue (or wait 10 seconds)\n";
    struct row {
        const char* what;
        bool key;
        bool con_in;
        // Fake time when the step returns: the key queued for 1000000 us ends the wait after one
        // second, otherwise it lasts the full ten.
        uint64_t clock_us;
        const char* error;
    };
    const row rows[] = {
        {"a key after a second", true, true, 1000000, ""},
        {"no key", false, true, 10000000, ""},
        {"no console input", false, false, 10000000, "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fakefw::reset_stub_globals();
        // Set after the reset of the globals, so that the reset cannot undo it. The error row
        // shows that errors also get through at this level.
        stub_log_level = stub_log_quiet;  // the listing prints at any level
        fw = std::make_unique<fakefw::firmware>(GetParam());
        if (r.key) fw->queue_key({0, 'x'}, 1000000);
        if (!r.con_in) fw->remove_con_in();
        const uint64_t instance = gop(modes);
        step("list");
        EXPECT_EQ(console_output(), listing + r.error);
        EXPECT_EQ(fw->clock_us(), r.clock_us);
        // With console input the wait must not use Stall, as a key could not cut it short; without
        // it a single Stall covers the ten seconds.
        EXPECT_EQ(fw->calls(service::Stall), r.con_in ? 0u : 1u);
        EXPECT_EQ(fw->graphics().gop_current(instance), 0u);
    }
}

TEST_P(graphics, the_device_that_drives_the_console_or_else_the_first_usable) {
    struct row {
        const char* what;
        bool first_blt_only;
        bool first_console, second_console;
        uint16_t width;  // of the instance used
    };
    // A usable console device beats an earlier one without the console, and the first wins a tie.
    // Being usable counts for more than the console: in the last row the first handle drives it
    // but can only blit, so the second is used.
    const row rows[] = {
        {"only the second drives the console", false, false, true, 1024},
        {"neither drives the console", false, false, false, 800},
        {"both drive the console", false, true, true, 800},
        {"the first can only blit", true, true, false, 1024},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        const auto [first, second] = two_handles();
        fw->graphics().add_gop(first, {r.first_blt_only ? blt(800, 600) : rgb(800, 600)}, 0, 0x80000000, 0x200000);
        fw->graphics().add_gop(second, {rgb(1024, 768)}, 0, 0x90000000, 0x300000);
        if (r.first_console) fw->add_protocol(first, CONSOLE_OUT_DEVICE_GUID, 1);
        if (r.second_console) fw->add_protocol(second, CONSOLE_OUT_DEVICE_GUID, 1);
        const boot::screen_info si = step();
        EXPECT_EQ(si.lfb_width, r.width);
        // Each instance has its own base, so this catches a width taken from one device and an
        // address from the other.
        EXPECT_EQ(si.lfb_base, r.width == 1024 ? 0x90000000u : 0x80000000u);
    }
}

TEST_P(graphics, the_uga_fallback) {
    struct row {
        const char* what;
        bool gop_blt_only;  // else no GOP at all
        bool first_pci, second_pci;
        efi_status first_status;
        uint16_t width, height;
    };
    // A PCI instance is preferred to an earlier non-PCI one; failing that, the first whose GetMode
    // succeeds is used. In the last row the GOP is given up altogether, so its 1920x1080 must not
    // appear.
    const row rows[] = {
        {"non-PCI first, PCI second", false, false, true, 0, 1024, 768},
        {"two non-PCI instances", false, false, false, 0, 800, 600},
        {"PCI first", false, true, true, 0, 800, 600},
        {"the first GetMode fails", false, false, false, EFI_DEVICE_ERROR, 1024, 768},
        {"behind a GOP that can only blit", true, false, true, 0, 1024, 768},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        if (r.gop_blt_only) gop({blt(1920, 1080)});
        const auto [first, second] = two_handles();
        fw->graphics().add_uga(first, 800, 600, r.first_status);
        fw->graphics().add_uga(second, 1024, 768);
        if (r.first_pci) fw->add_protocol(first, PCI_IO_PROTOCOL_GUID, 1);
        if (r.second_pci) fw->add_protocol(second, PCI_IO_PROTOCOL_GUID, 1);
        const boot::screen_info si = step();
        // Base, line length and size stay zero, since UGA's GetMode reports only resolution, depth
        // and refresh rate. The colour layout is the same as for a blue-green-red GOP mode.
        boot::screen_info want{};
        want.orig_video_isVGA = 0x70;
        want.lfb_depth = 32;
        want.lfb_width = r.width;
        want.lfb_height = r.height;
        const uint8_t colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};
        std::memcpy(&want.red_size, colours, 8);
        EXPECT_EQ(raw(si), raw(want));
    }
}

TEST_P(graphics, without_a_usable_protocol_screen_info_stays_zero) {
    struct row {
        const char* what;
        std::function<void(fakefw::firmware&)> setup;
    };
    const row rows[] = {
        {"no protocol", [](fakefw::firmware&) {}},
        {"a GOP that can only blit",
         [](fakefw::firmware& f) { f.graphics().add_gop(f.new_handle(), {blt(800, 600)}, 0, 0x80000000, 0x100000); }},
        {"a UGA whose GetMode fails",
         [](fakefw::firmware& f) { f.graphics().add_uga(f.new_handle(), 800, 600, EFI_DEVICE_ERROR); }},
        {"no pool for the handle list",
         [](fakefw::firmware& f) {
             f.graphics().add_gop(f.new_handle(), {rgb(800, 600)}, 0, 0x80000000, 0x100000);
             f.graphics().add_uga(f.new_handle(), 800, 600);
             // Both allocations have to fail: the first is for the GOP handle list, the second for
             // the UGA one. If only the first failed, the working UGA would still fill in
             // screen_info.
             f.fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
             f.fail(service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        r.setup(*fw);
        // The blit-only GOP has no mode 1, yet no error is expected: a device is ruled out before
        // the request is looked at.
        const boot::screen_info si = step("mode=1");
        EXPECT_EQ(raw(si), std::vector<uint8_t>(sizeof(si), 0));
        EXPECT_EQ(console_output(), "");
    }
}

}  // namespace
