// The early console against a 16550 model, a CRTC model and a host text
// buffer: serial programming and output, VGA text with cursor and
// scrolling, the command-line forms, and the warning and fatal texts.

#include "decompressor/lib/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "decompressor/lib/port_io.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "firmware_fixture.h"
#include "guarded_buffer.h"
#include "uart16550.h"

namespace {

// CRT controller: an index port and a data port; registers 14 and 15 hold
// the cursor position. Every access is logged in order.
class crtc_model : public fake::port_device {
public:
    uint32_t read(uint16_t offset, unsigned) override { return offset == 0 ? index_ : regs_[index_]; }
    void write(uint16_t offset, unsigned width, uint32_t value) override {
        log.push_back({offset, width, value});
        if (offset == 0)
            index_ = static_cast<uint8_t>(value);
        else
            regs_[index_] = static_cast<uint8_t>(value);
    }
    // Register 14 holds the high byte: 0x03 and 0xcc give 0x3cc.
    unsigned cursor() const { return unsigned(regs_[14]) << 8 | regs_[15]; }
    std::vector<fake::port_write> log;  // port = offset from the index port

private:
    uint8_t index_ = 0;
    uint8_t regs_[256] = {};
};

// Puts the console's globals back to the state where no output is configured. They outlive a test,
// so both setup and teardown call this; resetting the hooks also drops any that a test installed.
void console_off() {
    boot::serial_base = 0;
    boot::vga_memory = 0;
    boot::vga_crtc_port = 0;
    boot::vga_cols = 0;
    boot::vga_lines = 0;
    boot::port_io_hooks = {boot::port_in_byte, boot::port_out_byte, boot::port_out_word};
}

// --- Serial -------------------------------------------------------------------

struct Serial : testing::Test {
    void SetUp() override {
        fake::reset_arch();
        console_off();
    }
    void TearDown() override { console_off(); }
};

// The divisor is 115200 / baud in whole numbers, so 9600 gives 12 and 300 gives 384. 230400 would
// give 0, which is raised to 1; 0 and negative rates take the divisor of 9600.
TEST_F(Serial, PortSetupProgramsLineAndDivisor) {
    struct baud_case {
        int32_t baud;
        uint16_t divisor;
    };
    const baud_case cases[] = {
        {115200, 1}, {57600, 2}, {38400, 3}, {9600, 12}, {300, 384}, {50, 2304}, {0, 12},  // no rate: the default 9600
        {-1, 12},     // a negative rate from a cast of a huge number: the default
        {230400, 1},  // faster than the divisor base: the fastest divisor, not 0
    };
    for (const auto& c : cases) {
        fake::reset_arch();
        // Both latch bytes start nonzero, so divisor 1 is reached only if the setup writes the
        // high byte too.
        fake::uart16550 uart(0x1234);
        fake::attach_device(0x2e8, 8, uart);
        boot::serial_base = 0;
        boot::serial_port_setup(0x2e8, c.baud);
        EXPECT_EQ(uart.divisor(), c.divisor) << "baud " << c.baud;
        EXPECT_EQ(uart.lcr(), 0x03) << "8N1 with DLAB off, baud " << c.baud;
        EXPECT_EQ(uart.ier(), 0x00) << "baud " << c.baud;
        EXPECT_EQ(uart.fcr(), 0x00) << "baud " << c.baud;
        EXPECT_EQ(uart.mcr(), 0x03) << "DTR and RTS, baud " << c.baud;
        EXPECT_EQ(boot::serial_base, 0x2e8u) << "baud " << c.baud;
    }
}

TEST_F(Serial, NewlineGoesOutAsCarriageReturnLineFeed) {
    fake::console_reset();
    boot::console_write("a\nb\n\n");
    EXPECT_EQ(fake::console_uart().transmitted_and_pending(), "a\r\nb\r\n\r\n");
    EXPECT_EQ(fake::console_uart().overruns(), 0u) << "each byte waited for an empty holding register";
}

TEST_F(Serial, WaitsForTheHoldingRegisterAndGivesUpAfterTheBound) {
    // Slow line: every byte is waited for, none is lost.
    fake::console_reset();
    fake::console_uart().set_busy_reads(50);
    boot::console_write("slow line");
    EXPECT_EQ(fake::console_uart().transmitted_and_pending(), "slow line");
    EXPECT_EQ(fake::console_uart().overruns(), 0u);

    // A line that never drains: the first byte shifts, the second fills the
    // holding register, the third waits 0xffff status reads and is written
    // anyway.
    fake::console_reset();
    // Far above UART_POLL_LIMIT, so the console's own bound ends the wait.
    fake::console_uart().set_busy_reads(~0u);
    boot::console_write("abc");
    // One status read each for a and b, which find the holding register empty, and the full bound
    // for c.
    EXPECT_EQ(fake::console_uart().lsr_reads(), 1u + 1u + boot::UART_POLL_LIMIT);
    EXPECT_EQ(fake::console_uart().overruns(), 1u);
}

TEST_F(Serial, NothingIsTouchedUntilConfigured) {
    // Devices sit at the usual COM1 and colour CRTC ports, so output to a built-in default address
    // would be seen here.
    fake::uart16550 uart;
    fake::attach_device(0x3f8, 8, uart);
    crtc_model crtc;
    fake::attach_device(0x3d4, 2, crtc);
    boot::console_write("quiet\n");
    boot::warn_message("quiet");
    EXPECT_EQ(uart.lsr_reads(), 0u);
    EXPECT_EQ(uart.transmitted_and_pending(), "");
    EXPECT_TRUE(crtc.log.empty());
    EXPECT_TRUE(fake::unclaimed_port_writes().empty());
}

// Installed hooks carry all of the console's port traffic.
TEST_F(Serial, PortAccessGoesThroughTheHooks) {
    fake::console_reset();
    // Static because a lambda that becomes a plain function pointer cannot capture. It is zeroed
    // on each run, since a static keeps its value if the test is repeated.
    static unsigned hook_calls;
    hook_calls = 0;
    // The hooks count and then forward to the real port functions, so the byte still reaches the
    // UART. The unary plus turns each lambda into a function pointer. TearDown puts the defaults
    // back.
    boot::port_io_hooks = {
        +[](uint16_t port) {
            ++hook_calls;
            return boot::port_in_byte(port);
        },
        +[](uint8_t value, uint16_t port) {
            ++hook_calls;
            boot::port_out_byte(value, port);
        },
        boot::port_out_word,
    };
    boot::console_write("x");
    EXPECT_EQ(fake::console_text(), "x");
    EXPECT_EQ(hook_calls, 2u) << "one status read, one data write";
}

// --- Numbers --------------------------------------------------------------------

TEST_F(Serial, Numbers) {
    struct number_case {
        uint64_t value;
        uint32_t base;
        // Shorter numbers are padded with zeros on the left; longer ones are not cut. 1234 with 6
        // gives 001234, with 2 it stays 1234. Even with 0, the value 0 prints one digit.
        int32_t min_digits;
        std::string text;
    };
    // Bases 0, 1 and 17 are outside the supported range and must print nothing. UINT64_MAX in base
    // 2 needs 64 digits, the longest a number gets without padding.
    const number_case cases[] = {
        {0, 10, 1, "0"},
        {0, 16, 0, "0"},
        {5, 10, 0, "5"},
        {1234, 10, 6, "001234"},
        {1234, 10, 2, "1234"},
        {0x2a, 16, 16, "000000000000002a"},
        {0xdeadbeef, 16, 1, "deadbeef"},
        {UINT64_MAX, 16, 1, "ffffffffffffffff"},
        {UINT64_MAX, 10, 1, "18446744073709551615"},
        {UINT64_MAX, 2, 1, std::string(64, '1')},
        {6, 2, 4, "0110"},
        {1, 10, 500, std::string(78, '0') + "1"},  // padding stops at the buffer's 79 digits
        {42, 0, 1, ""},                            // no such base: nothing written
        {42, 1, 1, ""},
        {42, 17, 1, ""},
    };
    for (const auto& c : cases) {
        fake::console_reset();
        boot::console_write_number(c.value, c.base, c.min_digits);
        EXPECT_EQ(fake::console_text(), c.text)
            << "value " << c.value << " base " << c.base << " min digits " << c.min_digits;
    }
    fake::console_reset();
    boot::console_write_hex64(0x2a);
    boot::console_write_hex64(0x0123456789abcdef);
    EXPECT_EQ(fake::console_text(), "000000000000002a0123456789abcdef");
}

// --- Warning and fatal texts -------------------------------------------------------

TEST_F(Serial, WarningText) {
    fake::console_reset();
    boot::warn_message("Avoiding potentially unsafe overlapping memcpy()!");
    EXPECT_EQ(fake::console_uart().transmitted_and_pending(),
              "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");
}

TEST_F(Serial, FatalFormatDropsOneTrailingNewlineAndHalts) {
    struct format_case {
        const char* what;
        std::string message;  // what fatal_error receives
    };
    // Longer than the message buffer, so the text is cut to FAULT_MESSAGE_SIZE - 1 characters,
    // which leaves room for the NUL.
    const std::string long_text(2000, 'z');
    const format_case cases[] = {
        {"fixed text", "TDX: Failed to accept memory"},
        {"arguments", "code 5 at 0x1f: SNP"},
        {"only one newline removed", "two\n"},
        {"cut to the buffer", std::string(boot::FAULT_MESSAGE_SIZE - 1, 'z')},
    };
    for (const auto& c : cases) {
        fake::reset_arch();
        fake::console_reset();
        const std::string what = c.what;
        // The calls differ in number and type of arguments, so they are spelled out here and
        // picked by label. A new or renamed row without a branch of its own ends up in the long
        // text case.
        if (what == "fixed text")
            EXPECT_THROW(boot::fatal_error_format("TDX: Failed to accept memory\n"), fake::halted);
        else if (what == "arguments")
            EXPECT_THROW(boot::fatal_error_format("code %d at 0x%x: %s\n", 5, 0x1f, "SNP"), fake::halted);
        else if (what == "only one newline removed")
            EXPECT_THROW(boot::fatal_error_format("two\n\n"), fake::halted);
        else
            EXPECT_THROW(boot::fatal_error_format("%s", long_text.c_str()), fake::halted);
        // Two newlines go out before the message and two after it. For "two\n\n" one newline is
        // dropped and one stays, so three stand before the halt text.
        EXPECT_EQ(fake::console_text(), "\n\n" + c.message + "\n\n -- System halted") << c.what;
        EXPECT_EQ(fake::halt_count(), 1u) << c.what;
    }
}

// --- VGA --------------------------------------------------------------------------

// A text screen in a guarded host buffer: every cell starts as '.' with an
// attribute of its own, so a stray write or a touched attribute shows.
struct Vga : testing::Test {
    std::vector<std::string> rows;
    // The size the buffer was made with. The checks use these and not boot::vga_cols and
    // boot::vga_lines, which one test changes afterwards.
    uint32_t cols = 0, lines = 0;
    // Holds the cursor: the console reads and updates screen_info.orig_x and orig_y here through
    // boot_params_ptr.
    boot::boot_params bp{};
    crtc_model crtc;
    std::unique_ptr<test::guarded_buffer> screen;

    void SetUp() override {
        fake::reset_arch();
        console_off();
        boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&bp);
    }
    void TearDown() override {
        console_off();
        // bp dies with the fixture, so the global must not keep its address.
        boot::boot_params_ptr = 0;
    }

    // Steps of 7 modulo 256 give 256 cells in a row distinct values: cell 0 has 0x10, and cell 4,
    // just below it on a 4-column screen, has 0x2c. A moved or overwritten attribute therefore
    // shows.
    static uint8_t attribute(size_t cell) { return static_cast<uint8_t>(0x10 + cell * 7); }

    // initial may have fewer rows than the screen, and the rest is filled with dots, but each row
    // given must have c characters because it is indexed by column. A cell is two bytes, character
    // then attribute, so 4 x 3 cells take 24 bytes. The CRTC model covers two ports, index and
    // data.
    void make_screen(uint32_t c, uint32_t l, const std::vector<std::string>& initial, uint16_t crtc_port = 0x3d4) {
        cols = c;
        lines = l;
        screen = std::make_unique<test::guarded_buffer>(size_t(c) * l * 2);
        for (size_t cell = 0; cell < size_t(c) * l; ++cell) {
            const size_t row = cell / c, col = cell % c;
            screen->data()[2 * cell] = row < initial.size() ? initial[row][col] : '.';
            screen->data()[2 * cell + 1] = static_cast<char>(attribute(cell));
        }
        boot::vga_memory = reinterpret_cast<uintptr_t>(screen->data());
        boot::vga_cols = c;
        boot::vga_lines = l;
        boot::vga_crtc_port = crtc_port;
        fake::attach_device(crtc_port, 2, crtc);
    }

    std::vector<std::string> text() const {
        std::vector<std::string> out(lines);
        for (size_t cell = 0; cell < size_t(cols) * lines; ++cell) out[cell / cols] += screen->data()[2 * cell];
        return out;
    }
    // The console writes no attribute: they move only with their cells when
    // the screen scrolls, and the last line keeps its own.
    bool attributes_kept(unsigned scrolls = 0) const {
        for (size_t cell = 0; cell < size_t(cols) * lines; ++cell) {
            // With one scroll on 3 lines, row 0 must carry row 1's attributes and row 1 those of
            // row 2. Row 2 would come from row 3, so it is capped at its own.
            const size_t from_row = std::min<size_t>(cell / cols + scrolls, lines - 1);
            if (static_cast<uint8_t>(screen->data()[2 * cell + 1]) != attribute(from_row * cols + cell % cols))
                return false;
        }
        return true;
    }
};

TEST_F(Vga, TextCursorWrapAndScroll) {
    struct vga_case {
        const char* what;
        std::vector<std::string> before;
        uint8_t x, y;
        const char* text;
        std::vector<std::string> after;
        uint8_t end_x, end_y;
        unsigned scrolls;
    };
    // On this 4 x 3 screen, dots mark cells nothing was written to and spaces mark a line cleared
    // by a scroll. Filling the last row wraps at once: wxyz at (0, 2) scrolls the screen and
    // leaves the cursor at (0, 2), before any further character arrives. A start at (9, 7) is
    // moved to (3, 2), so q lands in the last cell and then causes the same scroll.
    const vga_case cases[] = {
        {"at the cursor", {}, 1, 0, "ab", {".ab.", "....", "...."}, 3, 0, 0},
        {"wraps at the last column", {}, 0, 0, "abcde", {"abcd", "e...", "...."}, 1, 1, 0},
        {"newline", {}, 2, 1, "a\nb", {"....", "..a.", "b..."}, 1, 2, 0},
        {"full last line scrolls once", {"1234", "5678", "...."}, 0, 2, "wxyz", {"5678", "wxyz", "    "}, 0, 2, 1},
        {"newline on the last line scrolls", {"1234", "5678", "9abc"}, 2, 2, "\n", {"5678", "9abc", "    "}, 0, 2, 1},
        {"two scrolls", {"1234", "5678", "9abc"}, 0, 2, "\n\nq", {"9abc", "    ", "q   "}, 1, 2, 2},
        {"cursor beyond the screen is put on its last cell",
         {"1234", "5678", "9abc"},
         9,
         7,
         "q",
         {"5678", "9abq", "    "},
         0,
         2,
         1},
    };
    for (const auto& c : cases) {
        fake::reset_arch();
        // Assigned in place, so the log and registers are empty while the object attached below
        // stays the same.
        crtc = crtc_model{};
        make_screen(4, 3, c.before);
        bp.screen_info.orig_x = c.x;
        bp.screen_info.orig_y = c.y;
        boot::console_write(c.text);
        EXPECT_EQ(text(), c.after) << c.what;
        EXPECT_TRUE(attributes_kept(c.scrolls)) << c.what;
        EXPECT_EQ(bp.screen_info.orig_x, c.end_x) << c.what;
        EXPECT_EQ(bp.screen_info.orig_y, c.end_y) << c.what;
        EXPECT_EQ(crtc.cursor(), c.end_y * 4u + c.end_x) << c.what;
    }
}

TEST_F(Vga, HardwareCursorInColourAndMonochrome) {
    // 0x3d4 is the usual index port in colour modes and 0x3b4 in monochrome; the console has to
    // use whichever vga_crtc_port names.
    for (uint16_t port : {uint16_t(0x3d4), uint16_t(0x3b4)}) {
        fake::reset_arch();
        crtc = crtc_model{};
        make_screen(80, 25, {}, port);
        bp.screen_info.orig_x = 10;
        bp.screen_info.orig_y = 12;
        boot::console_write("ab");  // position 12 * 80 + 12 = 0x3cc
        // Four writes for two characters: the cursor is moved once per console_write, not per
        // character, with the high byte first.
        EXPECT_EQ(crtc.log, (std::vector<fake::port_write>{{0, 1, 14}, {1, 1, 0x03}, {0, 1, 15}, {1, 1, 0xcc}}))
            << "CRTC at " << std::hex << port;
        EXPECT_TRUE(fake::unclaimed_port_writes().empty()) << "CRTC at " << std::hex << port;
    }
}

// Each case breaks one condition for VGA output; the call must then change neither the cells, the
// cursor fields nor the CRTC.
TEST_F(Vga, NoOutputWithoutUsableGeometry) {
    struct geometry_case {
        const char* what;
        uint32_t cols, lines;
        bool block;
    };
    const geometry_case cases[] = {
        {"no columns", 0, 25, true},
        {"no lines", 80, 0, true},
        {"more cells than the text window holds", 200, 100, true},
        {"no block for the cursor", 80, 25, false},
    };
    for (const auto& c : cases) {
        fake::reset_arch();
        crtc = crtc_model{};
        make_screen(4, 3, {});
        boot::vga_cols = c.cols;  // the buffer holds 4 x 3 cells: any write beyond faults
        boot::vga_lines = c.lines;
        boot::boot_params_ptr = c.block ? reinterpret_cast<uintptr_t>(&bp) : 0;
        bp.screen_info.orig_x = 1;
        bp.screen_info.orig_y = 1;
        boot::console_write("text\n");
        EXPECT_EQ(text(), (std::vector<std::string>{"....", "....", "...."})) << c.what;
        EXPECT_EQ(bp.screen_info.orig_x, 1) << c.what;
        EXPECT_EQ(bp.screen_info.orig_y, 1) << c.what;
        EXPECT_TRUE(crtc.log.empty()) << c.what;
    }
}

// Both outputs carry the fatal text; then the CPU halts.
TEST_F(Vga, FatalTextOnBothOutputs) {
    fake::console_reset();
    // bp starts zeroed, so writing begins at (0, 0). Two newlines put the message on row 2 and two
    // more put the halt text on row 4, where its 17 characters leave the cursor at column 17. Six
    // lines are enough to avoid a scroll.
    make_screen(20, 6, {});
    EXPECT_THROW(boot::fatal_error("Decoding failed"), fake::halted);
    EXPECT_EQ(fake::console_uart().transmitted_and_pending(), "\r\n\r\nDecoding failed\r\n\r\n -- System halted");
    EXPECT_EQ(text(), (std::vector<std::string>{
                          "....................",
                          "....................",
                          "Decoding failed.....",
                          "....................",
                          " -- System halted...",
                          "....................",
                      }));
    EXPECT_TRUE(attributes_kept());
    EXPECT_EQ(bp.screen_info.orig_x, 17);
    EXPECT_EQ(bp.screen_info.orig_y, 4);
    EXPECT_EQ(fake::halt_count(), 1u);
}

// --- Command line ------------------------------------------------------------------

// Three UARTs whose divisor latches firmware left at 38400 baud.
struct SerialCmdline : testing::Test {
    // 115200 / 3 = 38400, while the default rate has divisor 12, so a rate kept from firmware
    // differs from a default one.
    static constexpr uint16_t FIRMWARE_DIVISOR = 3;
    test::firmware fw;
    fake::uart16550 com1{FIRMWARE_DIVISOR}, com2{FIRMWARE_DIVISOR}, com4{FIRMWARE_DIVISOR};

    void SetUp() override { reset_ports(); }
    void TearDown() override { console_off(); }

    // Run before every command line, since console_setup_from_cmdline changes globals and UART
    // registers. The three UART objects are overwritten in place and attached again after the
    // reset.
    void reset_ports() {
        fake::reset_arch();
        console_off();
        com1 = fake::uart16550{FIRMWARE_DIVISOR};
        com2 = fake::uart16550{FIRMWARE_DIVISOR};
        com4 = fake::uart16550{FIRMWARE_DIVISOR};
        fake::attach_device(0x3f8, 8, com1);
        fake::attach_device(0x2f8, 8, com2);
        fake::attach_device(0x2e8, 8, com4);
    }
    fake::uart16550* at(uint32_t port) {
        return port == 0x3f8 ? &com1 : port == 0x2f8 ? &com2 : port == 0x2e8 ? &com4 : nullptr;
    }
};

TEST_F(SerialCmdline, OptionForms) {
    struct cmdline_case {
        const char* line;
        uint32_t port;  // 0: no serial console
        uint32_t baud;
    };
    // The expected rate is what the divisor yields, so a request for 230400 ends as 115200.
    // Numbers may be hex or decimal: 0x9600 is 38400, and 760 is 0x2f8. In 0x103f8 the low 16 bits
    // are 0x3f8, an attached port, so cutting the number short would show up as a touched UART.
    const cmdline_case cases[] = {
        {"earlyprintk=serial", 0x3f8, 9600},
        {"earlyprintk=serial,0x2e8,115200", 0x2e8, 115200},
        {"earlyprintk=serial,ttyS1", 0x2f8, 9600},
        {"earlyprintk=serial,115200", 0x3f8, 115200},
        {"earlyprintk=ttyS1,38400", 0x2f8, 38400},
        {"earlyprintk=ttyS0,57600", 0x3f8, 57600},
        {"earlyprintk=ttyS2", 0x3f8, 9600},
        {"earlyprintk=,ttyS1", 0x2f8, 9600},
        {"earlyprintk=serial,0x0", 0x3f8, 9600},
        {"earlyprintk=serial,0x2e8", 0x2e8, 9600},
        {"earlyprintk=serial,ttyS1,0x9600", 0x2f8, 38400},  // base 0: a hex rate
        {"earlyprintk=ttyS", 0x3f8, 9600},                  // no digit: nothing is read past the value
        {"earlyprintk=serial,0x2e8,230400", 0x2e8, 115200},
        {"earlyprintk=ttyS1 earlyprintk=serial", 0x3f8, 9600},  // the last one counts
        {"earlyprintk=vga", 0, 0},
        {"earlyprintk=", 0, 0},
        {"earlyprintk=vga console=uart8250,io,0x3f8,115200n8", 0x3f8, 115200},
        {"console=uart,io,0x2f8", 0x2f8, 38400},  // the rate firmware left
        {"console=uart8250,io,0x2e8", 0x2e8, 38400},
        {"console=uart,io,0x2f8,19200", 0x2f8, 19200},
        {"console=uart,io,0x2f8,0", 0x2f8, 9600},
        {"console=uart,io,760,9600", 0x2f8, 9600},  // decimal port
        {"console=ttyS0,115200", 0, 0},
        {"console=uart,io,0", 0, 0},
        {"console=uart,mmio,0xfe000000", 0, 0},
        {"console=uart8250,io,", 0, 0},
        {"earlyprintk=serial,0x103f8", 0, 0},  // beyond 16 bits: not the truncated port
        {"console=uart,io,0x102f8,9600", 0, 0},
        {"earlyprintk=ttyS0 console=uart,io,0x2f8,9600", 0x3f8, 9600},  // earlyprintk wins
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        reset_ports();
        fw.set_cmdline(c.line);
        boot::console_setup_from_cmdline();
        EXPECT_EQ(boot::serial_base, c.port) << c.line;
        // All three are checked each time, so programming the wrong port fails even when
        // serial_base is right.
        for (uint32_t port : {0x3f8u, 0x2f8u, 0x2e8u}) {
            const fake::uart16550& u = *at(port);
            if (port == c.port) {
                EXPECT_EQ(u.baud(), c.baud) << c.line;
                // A request for 38400 leaves the divisor at firmware's 3, so the rate alone does
                // not prove the port was set up; these two registers start at 0.
                EXPECT_EQ(u.lcr(), 0x03) << c.line;
                EXPECT_EQ(u.mcr(), 0x03) << c.line;
            } else {
                EXPECT_EQ(u.divisor(), FIRMWARE_DIVISOR) << c.line << ": port " << std::hex << port << " touched";
                EXPECT_EQ(u.lcr(), 0x00) << c.line << ": port " << std::hex << port << " touched";
                EXPECT_EQ(u.mcr(), 0x00) << c.line << ": port " << std::hex << port << " touched";
            }
        }
        EXPECT_TRUE(fake::unclaimed_port_writes().empty()) << c.line;
    }
}

// A UART whose divisor latch reads back 0 gets the default rate instead of
// a division by zero.
TEST_F(SerialCmdline, ZeroDivisorReadBack) {
    com2 = fake::uart16550{0};
    // No rate is given, so the console derives it from the latch as 115200 / divisor, which a
    // divisor of 0 makes impossible.
    fw.set_cmdline("console=uart,io,0x2f8");
    boot::console_setup_from_cmdline();
    EXPECT_EQ(boot::serial_base, 0x2f8u);
    EXPECT_EQ(com2.baud(), 9600u);
}

}  // namespace
