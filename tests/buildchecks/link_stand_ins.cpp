// Stand-ins for the symbols that the boot library and the image's glue use
// but the rest of the image defines, so that they link as a PIE without
// it. Each one stands for:
//   kernel_payload     - the payload bytes that the image layout places in
//                        the protected-mode part.
//   _head, image_end,  - the image's start, end and page-table area, which
//   boot_page_tables     the image's linker script defines.
//   encryption_probe_word - the scratch word of the encryption-bit check,
//                        which the head code defines.
// Keep in step with link_undefined_allowed.txt.
#include <stdint.h>

extern "C" const uint8_t kernel_payload[8] = {};
extern "C" {
char _head[1];
char image_end[1];
char boot_page_tables[1];
uint64_t encryption_probe_word;
}
