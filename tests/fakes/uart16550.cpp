/*
 * Models the 16550's transmit path as a holding register that feeds a shift register, with time
 * that advances only when the line status register is read. A written byte enters an idle shifter
 * at once or else waits in the holding register. A status read may finish the byte being shifted,
 * append it to the transmitted text and move the waiting one up.
 */
#include "uart16550.h"

#include <stdexcept>

namespace fake {

std::string uart16550::transmitted_and_pending() const {
    std::string all = transmitted_;
    if (shifting_) all += static_cast<char>(shift_);
    if (holding_full_) all += static_cast<char>(holding_);
    return all;
}

void uart16550::tick() {
    // With ~0u the byte never finishes, however often the status is polled.
    if (!shifting_ || shift_left_ == ~0u) return;
    // A count of 3 ends the byte on the third status read; 0 and 1 both end it on the first.
    if (shift_left_ > 1) {
        --shift_left_;
        return;
    }
    transmitted_ += static_cast<char>(shift_);
    shifting_ = false;
    if (holding_full_) {
        start_shift(holding_);
        holding_full_ = false;
    }
}

void uart16550::start_shift(uint8_t byte) {
    shift_ = byte;
    shifting_ = true;
    shift_left_ = busy_reads_;
}

uint32_t uart16550::read(uint16_t offset, unsigned width) {
    if (width != 1) throw arch_fault("16550 registers are 8 bits wide");
    switch (offset) {
        case 0: return dlab() ? divisor_ & 0xff : 0;  // RBR: nothing received
        case 1: return dlab() ? divisor_ >> 8 : ier_;
        case 2: return (fcr_ & 0x01) ? 0xc1 : 0x01;  // IIR: no interrupt pending
        case 3: return lcr_;
        case 4: return mcr_;
        case 5: {
            ++lsr_reads_;
            // Runs before the status is composed, so the read that finishes a byte already reports
            // the room it made.
            tick();
            if (holding_full_) return 0;
            return shifting_ ? LSR_THRE : LSR_THRE | LSR_TEMT;
        }
        case 6: return 0xb0;  // MSR: DCD, DSR, CTS asserted
        case 7: return scr_;
    }
    throw std::logic_error("16550 offset out of range");
}

void uart16550::write(uint16_t offset, unsigned width, uint32_t value) {
    if (width != 1) throw arch_fault("16550 registers are 8 bits wide");
    const uint8_t v = static_cast<uint8_t>(value);
    switch (offset) {
        case 0:
            if (dlab()) {
                divisor_ = (divisor_ & 0xff00) | v;
            } else {
                if (!shifting_) {
                    start_shift(v);
                } else {
                    // The waiting byte is overwritten below and never reaches the text.
                    if (holding_full_) ++overruns_;
                    holding_ = v;
                    holding_full_ = true;
                }
            }
            return;
        case 1:
            if (dlab())
                divisor_ = static_cast<uint16_t>((divisor_ & 0x00ff) | (v << 8));
            else
                ier_ = v & 0x0f;
            return;
        case 2: fcr_ = v; return;
        case 3: lcr_ = v; return;
        case 4: mcr_ = v & 0x1f; return;
        case 5:
        case 6: return;  // status registers ignore writes
        case 7: scr_ = v; return;
    }
    throw std::logic_error("16550 offset out of range");
}

}  // namespace fake
