#pragma once
#include <cstdint>
#include <string>

#include "fake_arch.h"

namespace fake {

// A 16550 UART as seen from its eight ports: THR/RBR, IER, IIR/FCR, LCR,
// MCR, LSR, MSR, SCR; with LCR.DLAB set, offsets 0 and 1 reach the divisor
// latch instead. A byte written to THR moves on into the transmit shift
// register as soon as that is free (THRE set, TEMT clear), and goes out on
// the line at the `busy_reads`-th LSR read after that: time advances with
// LSR reads. A byte written while THR is still full overwrites the waiting
// one, which is lost (counted as an overrun). Nothing is ever received.
// Register accesses must be 8 bits wide.
class uart16550 : public port_device {
public:
    static constexpr uint8_t LCR_DLAB = 0x80;
    static constexpr uint8_t LSR_THRE = 0x20;
    static constexpr uint8_t LSR_TEMT = 0x40;

    // divisor: what firmware left in the divisor latch.
    explicit uart16550(uint16_t divisor = 1) : divisor_(divisor) {}

    uint32_t read(uint16_t offset, unsigned width) override;
    void write(uint16_t offset, unsigned width, uint32_t value) override;

    // LSR reads a byte spends in the shift register (at least 1); ~0u
    // never finishes.
    void set_busy_reads(unsigned reads) { busy_reads_ = reads ? reads : 1; }

    // Bytes that went out on the line, in order.
    const std::string& transmitted() const { return transmitted_; }
    // Those plus the bytes still in the shift and holding registers: what
    // the line carries once the UART drains.
    std::string transmitted_and_pending() const;
    unsigned overruns() const { return overruns_; }
    unsigned lsr_reads() const { return lsr_reads_; }

    uint16_t divisor() const { return divisor_; }
    uint32_t baud() const { return divisor_ ? 115200 / divisor_ : 0; }
    uint8_t lcr() const { return lcr_; }
    uint8_t ier() const { return ier_; }
    uint8_t fcr() const { return fcr_; }
    uint8_t mcr() const { return mcr_; }

private:
    bool dlab() const { return lcr_ & LCR_DLAB; }

    uint16_t divisor_;
    uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
    void tick();
    void start_shift(uint8_t byte);

    bool holding_full_ = false;
    uint8_t holding_ = 0;
    bool shifting_ = false;
    uint8_t shift_ = 0;
    unsigned shift_left_ = 0;
    unsigned busy_reads_ = 1;
    unsigned overruns_ = 0;
    unsigned lsr_reads_ = 0;
    std::string transmitted_;
};

}  // namespace fake
