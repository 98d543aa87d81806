#pragma once
#include <stdint.h>

// Port I/O. Real instructions in the image, a device-model dispatcher on
// the host (tests/fakes/fake_arch.h).

namespace arch {

[[nodiscard]] uint8_t inb(uint16_t port);
[[nodiscard]] uint16_t inw(uint16_t port);
[[nodiscard]] uint32_t inl(uint16_t port);
void outb(uint16_t port, uint8_t value);
void outw(uint16_t port, uint16_t value);
void outl(uint16_t port, uint32_t value);

}  // namespace arch
