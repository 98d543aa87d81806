// Command-line lookups through the real-mode segment window, and the serial
// console they configure.
#include "setup_test.h"

namespace {

class setup_cmdline : public setup_test {};

TEST_F(setup_cmdline, lookups) {
    set_cmdline(0x20000, "a=1 a=22 a\tdebug\x01quiet edd=skipmbr nokaslrx");
    char buf[8];
    EXPECT_EQ(setup_cmdline_value(0x20000, "a", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "22");
    EXPECT_EQ(setup_cmdline_flag(0x20000, "a"), 10);
    EXPECT_EQ(setup_cmdline_flag(0x20000, "a=1"), 1);
    EXPECT_EQ(setup_cmdline_flag(0x20000, "debug"), 12);
    EXPECT_EQ(setup_cmdline_flag(0x20000, "quiet"), 18);
    EXPECT_EQ(setup_cmdline_flag(0x20000, "nokaslr"), 0);
    EXPECT_EQ(setup_cmdline_value(0x20000, "edd", buf, 4), 7);
    EXPECT_STREQ(buf, "ski");
    EXPECT_EQ(setup_cmdline_value(0x20000, "debug", buf, sizeof buf), -1);
    // Out of reach in real mode, or none: -1, the buffer untouched.
    buf[0] = 'x';
    EXPECT_EQ(setup_cmdline_value(0x100000, "a", buf, sizeof buf), -1);
    EXPECT_EQ(setup_cmdline_flag(0, "a"), -1);
    EXPECT_EQ(buf[0], 'x');
    setup_params.hdr.cmd_line_ptr = 0x100000;
    EXPECT_EQ(setup_cmdline_address(), 0u);
}

TEST_F(setup_cmdline, scan_stops_at_the_end_of_the_segment) {
    // The line starts at 0x20005: its window is 0x20000-0x2ffff.
    std::fill(pc().memory.begin() + 0x20005, pc().memory.begin() + 0x2fffa, ' ');
    const std::string tail = "a=12345 quiet";
    std::copy(tail.begin(), tail.end(), pc().memory.begin() + 0x2fffa);
    char buf[16];
    EXPECT_EQ(setup_cmdline_value(0x20005, "a", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(setup_cmdline_flag(0x20005, "quiet"), 0);
}

struct console_case {
    const char* line;
    uint32_t base;     // 0: no serial console
    uint16_t divisor;  // written with DLAB set
};

TEST_F(setup_cmdline, serial_console_options) {
    const console_case cases[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
        {"earlyprintk=vga console=uart8250,io,0x2f8,38400", 0x2f8, 3},
        {"earlyprintk=ttyS0 console=uart,io,0x2f8,38400", 0x3f8, 12},
        {"console=uart,io,0x3f8", 0x3f8, 12},  // divisor read back as 0: default rate
        {"console=ttyS0", 0, 0},
        {"console=uart,io,0", 0, 0},
        // a port beyond 16 bits names no UART, not the truncated one
        {"earlyprintk=serial,0x103f8", 0, 0},
        {"console=uart,io,0x102f8,38400", 0, 0},
    };
    for (const console_case& c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        pc().in = [](uint16_t) { return uint8_t(0); };
        set_cmdline(0x20000, c.line);
        setup_console_options();
        EXPECT_EQ(setup_serial_base, c.base);
        if (c.base == 0) {
            EXPECT_TRUE(pc().port_writes.empty());
            continue;
        }
        const auto& w = pc().port_writes;
        // the last DLAB write (a read-back of the rate sets it too)
        auto dlab = std::find(w.rbegin(), w.rend(), std::make_pair(uint16_t(c.base + 3), uint8_t(0x80))).base() - 1;
        ASSERT_GE(std::distance(dlab, w.end()), 3);
        EXPECT_EQ(dlab[1], std::make_pair(uint16_t(c.base), uint8_t(c.divisor)));
        EXPECT_EQ(dlab[2], std::make_pair(uint16_t(c.base + 1), uint8_t(c.divisor >> 8)));
    }
    // A line at 1 MiB or above configures nothing.
    SetUp();
    set_cmdline(0x100000, "earlyprintk=serial");
    setup_console_options();
    EXPECT_EQ(setup_serial_base, 0u);
}

TEST_F(setup_cmdline, output_goes_to_teletype_and_serial) {
    setup_serial_base = 0x3f8;
    pc().in = [](uint16_t port) { return uint8_t(port == 0x3fd ? 0x20 : 0); };
    setup_puts("a\n");
    EXPECT_EQ(pc().screen, "a\r\n");
    std::string serial;
    for (auto [port, v] : pc().port_writes)
        if (port == 0x3f8) serial += static_cast<char>(v);
    EXPECT_EQ(serial, "a\r\n");
}

}  // namespace
