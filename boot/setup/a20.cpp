// The A20 line: already open, BIOS service, keyboard controller, port 0x92.
#include "setup.h"
#include "setup_arch.h"

namespace {

constexpr uint16_t KBC_STATUS = 0x64, KBC_DATA = 0x60;
constexpr int A20_ROUNDS = 255;
constexpr uint32_t A20_SHORT_TEST = 32, A20_LONG_TEST = 0x200000;

uint8_t in(uint16_t port) { return setup_port_hooks.in_byte(port); }
void out(uint8_t v, uint16_t port) { setup_port_hooks.out_byte(v, port); }

// Empties the keyboard controller; false when none answers.
bool kbc_drain() {
    // Status 0xff also reads as "data waiting", so the 32nd such reading, consecutive or not, is
    // taken as no controller.
    int ff_count = 0;
    for (uint32_t i = 0; i < 100000; ++i) {
        port_delay();
        const uint8_t status = in(KBC_STATUS);
        if (status == 0xff && ++ff_count == 32) return false;
        if (status & 0x01) {
            port_delay();
            (void)in(KBC_DATA);
        } else if (!(status & 0x02)) {
            return true;
        }
    }
    return false;
}

void a20_bios() {
    bios_registers r;
    bios_registers_init(&r);
    r.eax = 0x2401;
    bios_call(BIOS_INT_SYSTEM, &r, nullptr);
}

// Command 0xd1 sends the next data byte to the controller's output port, where 0xdf has the A20
// bit set. Each write needs a drained controller first.
void a20_kbc() {
    (void)kbc_drain();
    out(0xd1, KBC_STATUS);
    (void)kbc_drain();
    out(0xdf, KBC_DATA);
    (void)kbc_drain();
    out(0xff, KBC_STATUS);  // null command, for controllers that need one
    (void)kbc_drain();
}

void a20_port92() {
    uint8_t v = in(0x92);
    // Bit 1 opens A20; bit 0 would reset the machine, so it is cleared.
    v = static_cast<uint8_t>((v & ~0x01) | 0x02);
    out(v, 0x92);
}

}  // namespace

// 0000:0200 is 0x200 and ffff:0210 is 0xffff0 + 0x210 = 0x100200, exactly 1 MiB higher. While the
// two alias, each new counter value shows up at both; one mismatch proves the line open.
bool a20_check(uint32_t loops) {
    const uint16_t saved_fs = setup_arch::get_fs(), saved_gs = setup_arch::get_gs();
    setup_arch::set_fs(0x0000);
    setup_arch::set_gs(0xffff);
    const uint32_t saved = setup_arch::rdfs32(0x200);
    uint32_t ctr = saved;
    bool open = false;
    while (loops-- > 0) {
        setup_arch::wrfs32(++ctr, 0x200);
        port_delay();
        if (setup_arch::rdgs32(0x210) != ctr) {
            open = true;
            break;
        }
    }
    setup_arch::wrfs32(saved, 0x200);
    setup_arch::set_fs(saved_fs);
    setup_arch::set_gs(saved_gs);
    return open;
}

bool a20_open() {
    for (int round = 0; round < A20_ROUNDS; ++round) {
        if (a20_check(A20_SHORT_TEST)) return true;
        a20_bios();
        if (a20_check(A20_SHORT_TEST)) return true;
        const bool kbc = kbc_drain();
        if (a20_check(A20_SHORT_TEST)) return true;
        if (kbc) {
            a20_kbc();
            if (a20_check(A20_LONG_TEST)) return true;
        }
        a20_port92();
        if (a20_check(A20_LONG_TEST)) return true;
    }
    return false;
}
