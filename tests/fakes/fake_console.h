#pragma once
#include <string>

// Records what the boot logic writes through the early console.
namespace fake {

std::string& console_text();
void console_reset();

}  // namespace fake
