#include "fake_console.h"

#include "decompressor/console.h"
#include "fake_arch.h"

namespace fake {

std::string& console_text() {
    static std::string text;
    return text;
}

void console_reset() { console_text().clear(); }

}  // namespace fake

// Stand-ins for the early console's warn_message and fatal_error until the
// console itself is built into the host library. fatal_error records its
// message and throws fake::halted where the image would halt.
namespace boot {

void warn_message(const char* message) {
    fake::console_text() += "\n\n";
    fake::console_text() += message;
    fake::console_text() += "\n\n";
}

void fatal_error(const char* message) {
    fake::console_text() += "fatal: ";
    fake::console_text() += message;
    throw fake::halted{};
}

}  // namespace boot
