#pragma once
#include <stdint.h>

// The decompressor's port I/O goes through these hooks so that an
// encrypted guest can replace plain port instructions.

namespace boot {

struct port_io_ops {
    uint8_t (*in_byte)(uint16_t port);
    void (*out_byte)(uint8_t value, uint16_t port);
    void (*out_word)(uint16_t value, uint16_t port);
};

// Zero until the extraction driver installs the defaults below (filled at
// run time: the image holds no function addresses here).
extern port_io_ops port_io_hooks;

uint8_t port_in_byte(uint16_t port);
void port_out_byte(uint8_t value, uint16_t port);
void port_out_word(uint16_t value, uint16_t port);

}  // namespace boot
