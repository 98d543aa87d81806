/*
 * Answers counter 0's read-back command by filling a three-byte latch, which later reads at offset
 * 0 drain in order.
 */
#include "fake_i8254.h"

namespace fake {

namespace {
constexpr uint8_t READBACK_COUNTER0 = 0xc2;  // latch status and count of counter 0
constexpr uint8_t STATUS_NULL_COUNT = 0x40;
constexpr uint8_t STATUS_MODE2_BINARY_LOHI = 0x34;
}  // namespace

uint32_t i8254::read(uint16_t offset, unsigned width) {
    if (offset != 0 || width != 1 || latched_ == 0) return 0xff;
    // latched_ runs 3, 2, 1, so the index runs 0, 1, 2.
    return latch_[3 - latched_--];
}

void i8254::write(uint16_t offset, unsigned width, uint32_t value) {
    if (offset != 3 || width != 1 || value != READBACK_COUNTER0) return;
    // Compared before the increment: with unloaded_ = 2 the third read-back is the first to report
    // loaded.
    const bool loaded = readbacks_ >= unloaded_;
    ++readbacks_;
    latch_[0] = static_cast<uint8_t>(STATUS_MODE2_BINARY_LOHI | (loaded ? 0 : STATUS_NULL_COUNT));
    latch_[1] = static_cast<uint8_t>(count_);
    latch_[2] = static_cast<uint8_t>(count_ >> 8);
    latched_ = 3;
}

}  // namespace fake
