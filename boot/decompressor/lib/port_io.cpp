/*
 * Wraps the port instructions in plain functions that port_io_hooks can point to, and defines that
 * table.
 */
#include "decompressor/lib/port_io.h"

#include "arch/io.h"

namespace boot {

port_io_ops port_io_hooks;

uint8_t port_in_byte(uint16_t port) { return arch::inb(port); }
void port_out_byte(uint8_t value, uint16_t port) { arch::outb(port, value); }
void port_out_word(uint16_t value, uint16_t port) { arch::outw(port, value); }

}  // namespace boot
