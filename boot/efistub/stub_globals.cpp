/*
 * Defines the state shared by the stub's steps, initially zero.
 */
#include "efistub/stub_steps.h"

namespace efi {

uint64_t loaded_image;
uint64_t dxe_services;
uint64_t memory_attribute_protocol;
uint8_t boot_services_exited;

}  // namespace efi
