#pragma once
// VGA text mode: where the text buffer lies and the CRTC index port, for the
// colour and the monochrome (mode 7) set-up.
#include <stdint.h>

namespace boot {

inline constexpr uint32_t VGA_TEXT_BUFFER_COLOUR = 0xb8000;
inline constexpr uint32_t VGA_TEXT_BUFFER_MONO = 0xb0000;
inline constexpr uint16_t VGA_CRTC_INDEX_COLOUR = 0x3d4;  // the data port follows it
inline constexpr uint16_t VGA_CRTC_INDEX_MONO = 0x3b4;

}  // namespace boot
