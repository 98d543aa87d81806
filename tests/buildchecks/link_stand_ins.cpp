// Stand-ins for what the boot library calls but later work defines, so the
// library can be linked as a PIE. Each one stands for:
//   kernel_payload     - the payload bytes that the image layout places in
//                        the protected-mode part.
// Keep in step with link_undefined_allowed.txt.
#include <stdint.h>

extern "C" const uint8_t kernel_payload[8] = {};
