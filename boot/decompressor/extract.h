#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/kernel_layout.h"
#include "decompressor/unpack.h"

// The extraction driver of the boot-protocol road: prepares the block, the
// console and the heap, places the kernel proper, unpacks it there and
// returns its entry address.
namespace boot {

// The block is rebuilt here when a loader hands it over uncleared.
extern uint8_t boot_params_scratch[4096];

// The decompressor must run below 2^46.
inline constexpr uint64_t DECOMPRESSOR_ADDRESS_LIMIT = uint64_t{1} << 46;

// The image's payload: where it lies and what the build fixes about it.
struct image_payload_info {
    uint64_t address;
    payload_description desc;
};
[[nodiscard]] image_payload_info image_payload();

// Where the running decompressor lies: the start of its heap.
[[nodiscard]] uint64_t decompressor_address();

// Identity-maps [output, output + size): the kernel proper runs on the
// decompressor's tables with no exception handler, so its whole window
// (.bss included) must be mapped before the hand-over.
void map_kernel_window(uint64_t output, uint64_t size);

// Probes for a TDX guest, replacing the port hooks inside one.
void tdx_probe();
// Releases the GHCB of an SEV-ES guest and loads an empty IDT.
void drop_boot_idt_and_ghcb();
// NMIs that arrived during the decompression.
extern uint32_t spurious_nmi_count;

// Never returns on a failure.
uint64_t extract_main(boot_params* params, uint64_t output);

}  // namespace boot
