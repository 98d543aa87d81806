// Opening the A20 line.
#include "setup_test.h"

namespace {

// Runs a20_open on a fake PC whose closed gate opens only through the port hook a test installs.
// Comparing the complete list of writes pins both the order of the attempts and the stop after the
// one that works.
class a20 : public setup_test {
protected:
    // Port 0x80 writes serve only as delays, so their number is left out of the comparison.
    std::vector<std::pair<uint16_t, uint8_t>> writes_other_than_delay() const {
        std::vector<std::pair<uint16_t, uint8_t>> w;
        for (auto p : pc().port_writes)
            if (p.first != 0x80) w.push_back(p);
        return w;
    }
};

TEST_F(a20, already_open_needs_no_service) {
    pc().memory[0x200] = 0x5a;
    EXPECT_TRUE(a20_open());
    EXPECT_TRUE(pc().bios_calls.empty());
    EXPECT_TRUE(writes_other_than_delay().empty());
    EXPECT_EQ(pc().memory[0x200], 0x5a);  // the probed word is restored
}

TEST_F(a20, opened_by_port_92_without_a_keyboard_controller) {
    pc().a20 = false;
    // Reading 0xff from every other port is what an absent device looks like.
    pc().in = [](uint16_t port) { return uint8_t(port == 0x92 ? 0x01 : 0xff); };
    pc().out = [](uint16_t port, uint8_t v) {
        if (port == 0x92 && (v & 0x02)) pc().a20 = true;
    };
    EXPECT_TRUE(a20_open());
    EXPECT_EQ(pc().bios_calls, (std::vector<std::pair<uint8_t, uint32_t>>{{0x15, 0x2401}}));
    // no controller: nothing sent to it
    EXPECT_EQ(writes_other_than_delay(), (std::vector<std::pair<uint16_t, uint8_t>>{{0x92, 0x02}}));
}

TEST_F(a20, opened_by_the_keyboard_controller) {
    pc().a20 = false;
    pc().in = [](uint16_t) { return uint8_t(0x00); };  // controller idle
    pc().out = [](uint16_t port, uint8_t v) {
        // Static because the hook runs once per write: 0xd1 on port 0x64 announces that the next
        // byte on 0x60 goes to the output port, where bit 1, set in 0xdf, opens the gate.
        static bool output_port_next = false;
        if (port == 0x64)
            output_port_next = v == 0xd1;
        else if (port == 0x60 && output_port_next && (v & 0x02))
            pc().a20 = true;
    };
    EXPECT_TRUE(a20_open());
    EXPECT_EQ(writes_other_than_delay(),
              (std::vector<std::pair<uint16_t, uint8_t>>{{0x64, 0xd1}, {0x60, 0xdf}, {0x64, 0xff}}));
}

}  // namespace
