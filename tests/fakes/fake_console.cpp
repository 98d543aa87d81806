#include "fake_console.h"

#include "decompressor/console.h"

namespace fake {

std::string& console_text() {
    static std::string text;
    return text;
}

void console_reset() { console_text().clear(); }

}  // namespace fake

// Stand-in for the early console's warn_message until the console itself is
// built into the host library.
namespace boot {

void warn_message(const char* message) {
    fake::console_text() += "\n\n";
    fake::console_text() += message;
    fake::console_text() += "\n\n";
}

}  // namespace boot
