#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decompressor/extract.h"

// Host side of what the extraction driver reaches outside the host logic:
// the image's payload and unpacker, where the decompressor runs, and the
// routines of the boot stages it calls (TDX probe, exception teardown).
namespace fake {

struct unpack_call {
    uint64_t output;
    uint64_t virt;
    void (*error)(const char*) = nullptr;  // the caller's error routine
};

struct extract_state {
    boot::image_payload_info payload{};  // what image_payload() answers
    uint64_t decompressor_address = 0x1000000;
    int64_t unpack_offset = 0;            // what unpack_kernel_image returns
    const char* unpack_fatal = nullptr;   // when set, unpack_kernel_image ends in fatal_error with it
    std::optional<unpack_call> unpacked;  // the last unpack_kernel_image call
    unsigned tdx_probes = 0;
    // Console text (fake::console_text) at the moment of the last
    // drop_boot_idt_and_ghcb; empty optional when it was not called.
    std::optional<std::string> console_at_drop;
};

// Clears the state above and spurious_nmi_count.
void reset_extract();
extract_state& extract();

}  // namespace fake
