#pragma once
#include <cstdint>

#include "fake_arch.h"

// Model of the i8254 timer's read-back path for counter 0 at ports
// 0x40-0x43: a read-back command (0xc2 to 0x43) latches counter 0's status
// and count; then 0x40 yields the status byte, the count's low byte and its
// high byte. Until `unloaded_readbacks` read-backs have been answered the
// status reports the count as not yet loaded (bit 6).
namespace fake {

class i8254 : public port_device {
public:
    static constexpr uint16_t BASE = 0x40;
    static constexpr uint16_t PORTS = 4;

    explicit i8254(uint16_t count, unsigned unloaded_readbacks = 0) : count_(count), unloaded_(unloaded_readbacks) {}

    uint32_t read(uint16_t offset, unsigned width) override;
    void write(uint16_t offset, unsigned width, uint32_t value) override;

    [[nodiscard]] unsigned readbacks() const { return readbacks_; }

private:
    uint16_t count_;
    unsigned unloaded_;
    unsigned readbacks_ = 0;
    uint8_t latch_[3] = {};
    unsigned latched_ = 0;  // bytes still to be read from latch_
};

}  // namespace fake
