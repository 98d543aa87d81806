/*
 * Answers the extraction driver's calls from one shared state that a test presets, and records in
 * it what the driver passed.
 */
#include "fake_extract.h"

#include "arch/cpu.h"
#include "decompressor/lib/console.h"
#include "fake_console.h"

namespace fake {

extract_state state;

void reset_extract() {
    state = extract_state{};
    boot::spurious_nmi_count = 0;
}

extract_state& extract() { return state; }

}  // namespace fake

// Weak, so that a host build of the real routine wins.
namespace boot {

[[gnu::weak]] uint32_t spurious_nmi_count = 0;

[[gnu::weak]] image_payload_info image_payload() { return fake::state.payload; }

[[gnu::weak]] uint64_t decompressor_address() { return fake::state.decompressor_address; }

[[gnu::weak]] int64_t unpack_kernel_image(uint8_t* output, uint64_t virt_addr, void (*error)(const char*)) {
    fake::state.unpacked = fake::unpack_call{reinterpret_cast<uint64_t>(output), virt_addr, error};
    // The call is recorded before this, so its arguments can still be inspected when the fatal
    // path is taken.
    if (fake::state.unpack_fatal != nullptr) fatal_error(fake::state.unpack_fatal);
    return fake::state.unpack_offset;
}

[[gnu::weak]] void tdx_probe() { ++fake::state.tdx_probes; }

[[gnu::weak]] void drop_boot_idt_and_ghcb() {
    // Captured at the moment of the drop, so a test can tell messages printed before the teardown
    // from later ones.
    fake::state.console_at_drop = fake::console_text();
    arch::lidt(arch::desc_ptr{0, 0});
}

}  // namespace boot
