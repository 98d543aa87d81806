/*
 * Keeps one shared record: the boot and arch functions defined here answer from it or write their
 * calls into it, and a test presets or reads it through boot_image().
 */
#include "fake_boot_image.h"

#include "arch/cache.h"
#include "decompressor/early_exceptions.h"
#include "decompressor/extract.h"

namespace fake {

namespace {
boot_image_state state;
}

void reset_boot_image() { state = boot_image_state{}; }

boot_image_state& boot_image() { return state; }

}  // namespace fake

namespace boot {

running_image_extent running_image() { return fake::state.image; }

void map_kernel_window(uint64_t output, uint64_t size) { fake::state.window = fake::window_map{output, size}; }

}  // namespace boot

namespace arch {

void mfence() { ++fake::state.mfences; }

void clflush(uint64_t addr) { fake::state.flushed_lines.push_back(addr); }

}  // namespace arch
