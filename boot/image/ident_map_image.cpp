// The image's side of the identity maps: where the running image lies,
// from the linker's symbols, and the map of the kernel proper's window.
#include "decompressor/extract.h"
#include "decompressor/mm/ident_map.h"

#pragma GCC visibility push(hidden)
extern "C" {
extern char _head[];
extern char image_end[];
extern char boot_page_tables[];
}
#pragma GCC visibility pop

namespace boot {

running_image_extent running_image() {
    return {reinterpret_cast<uint64_t>(_head), reinterpret_cast<uint64_t>(image_end),
            reinterpret_cast<uint64_t>(boot_page_tables)};
}

void map_kernel_window(uint64_t output, uint64_t size) { ident_map_add(output, output + size); }

}  // namespace boot
