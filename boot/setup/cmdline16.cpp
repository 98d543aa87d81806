// Command-line lookups of the setup stage: the line is read through FS, one
// 64 KiB segment at most.
#include "setup.h"
#include "setup_arch.h"

#include "decompressor/lib/cmdline_scan.h"

namespace {

// Reads the line as (address >> 4):(address & 0xf), up to the segment's end.
struct line_reader {
    uint32_t first;
    uint32_t index;
    explicit line_reader(uint32_t address) : first(address & 0xf), index(address & 0xf) {
        setup_arch::set_fs(static_cast<uint16_t>(address >> 4));
    }
    bool more() const { return index < 0x10000; }
    uint8_t next() { return setup_arch::rdfs8(static_cast<uint16_t>(index++)); }
    uint32_t offset() const { return index - first; }
};

}  // namespace

uint32_t setup_cmdline_address() {
    const uint32_t a = setup_params.hdr.cmd_line_ptr;
    return a >= CMDLINE_REACH ? 0 : a;
}

int setup_cmdline_value(uint32_t address, const char* option, char* buf, int size) {
    if (address == 0 || address >= CMDLINE_REACH) return -1;
    const uint16_t saved_fs = setup_arch::get_fs();
    line_reader line(address);
    const int len = boot::scan::option_value(line, option, buf, size);
    setup_arch::set_fs(saved_fs);
    return len;
}

int setup_cmdline_flag(uint32_t address, const char* option) {
    if (address == 0 || address >= CMDLINE_REACH) return -1;
    const uint16_t saved_fs = setup_arch::get_fs();
    line_reader line(address);
    const int result = boot::scan::option_flag(line, option);
    setup_arch::set_fs(saved_fs);
    return result;
}
