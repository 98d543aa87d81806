// The 16550 model answers the way the chip does when driven through port I/O.
#include "uart16550.h"

#include <gtest/gtest.h>

#include "arch/io.h"
#include "fake_arch.h"

namespace {

constexpr uint16_t COM1 = 0x3f8;
constexpr uint16_t THR = 0, IER = 1, FCR = 2, LCR = 3, MCR = 4, LSR = 5;
constexpr uint8_t THRE = 0x20, TEMT = 0x40;

class Uart16550 : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset_arch();
        fake::attach_device(COM1, 8, uart);
    }
    void TearDown() override { fake::reset_arch(); }

    fake::uart16550 uart{/*divisor=*/3};
};

TEST_F(Uart16550, DivisorLatchAndTransmitterFollowDlab) {
    // Read back the divisor firmware left, then program 9600 8N1.
    arch::outb(COM1 + LCR, 0x80);
    EXPECT_EQ(arch::inb(COM1 + 0), 3);
    EXPECT_EQ(arch::inb(COM1 + 1), 0);
    arch::outb(COM1 + 0, 12);  // divisor low byte, not a transmission
    arch::outb(COM1 + 1, 0);   // divisor high byte, not IER
    arch::outb(COM1 + LCR, 0x03);
    arch::outb(COM1 + IER, 0);
    arch::outb(COM1 + FCR, 0);
    arch::outb(COM1 + MCR, 0x03);

    for (char c : std::string("ok\r\n")) {
        int polls = 0;
        while (!(arch::inb(COM1 + LSR) & THRE)) ASSERT_LT(++polls, 100) << "transmitter never drained";
        arch::outb(COM1 + THR, static_cast<uint8_t>(c));
    }
    while (!(arch::inb(COM1 + LSR) & TEMT)) {}

    EXPECT_EQ(uart.transmitted(), "ok\r\n");
    EXPECT_EQ(uart.overruns(), 0u);
    EXPECT_EQ(uart.divisor(), 12);
    EXPECT_EQ(uart.baud(), 9600u);
    EXPECT_EQ(arch::inb(COM1 + LCR), 0x03);
    EXPECT_EQ(arch::inb(COM1 + IER), 0);
    EXPECT_EQ(arch::inb(COM1 + MCR), 0x03);
    EXPECT_TRUE(fake::unclaimed_port_writes().empty());
}

TEST_F(Uart16550, LineStatusTracksHoldingAndShiftRegisters) {
    uart.set_busy_reads(3);
    struct step {
        const char* what;
        int write;    // byte written to THR first, or -1
        uint8_t lsr;  // what the LSR read that follows shows
    };
    const step steps[] = {
        {"idle", -1, THRE | TEMT},
        {"'a' goes straight on into the shift register", 'a', THRE},
        {"'b' waits in the holding register", 'b', 0},
        {"'c' overwrites 'b'; 'a' is sent and 'c' moves on", 'c', THRE},
        {"'c' shifting", -1, THRE},
        {"'c' shifting", -1, THRE},
        {"'c' sent", -1, THRE | TEMT},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.write >= 0) arch::outb(COM1 + THR, static_cast<uint8_t>(s.write));
        EXPECT_EQ(arch::inb(COM1 + LSR), s.lsr);
    }
    EXPECT_EQ(uart.transmitted(), "ac");
    EXPECT_EQ(uart.overruns(), 1u);
}

TEST_F(Uart16550, StuckTransmitterNeverReportsEmpty) {
    uart.set_busy_reads(~0u);
    arch::outb(COM1 + THR, 'x');
    arch::outb(COM1 + THR, 'y');
    int empty = 0;  // 'y' waits behind 'x', which never leaves
    for (int i = 0; i < 65535; ++i) empty += (arch::inb(COM1 + LSR) & THRE) != 0;
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(uart.transmitted(), "");
    EXPECT_EQ(uart.transmitted_and_pending(), "xy");
}

}  // namespace
