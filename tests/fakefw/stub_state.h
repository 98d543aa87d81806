/*
 * Assigns starting values to globals of the efi and boot namespaces, so that options, table
 * addresses and cached answers from one run do not leak into the next. It touches neither the fake
 * firmware's units nor the fake CPU, which hold their state elsewhere. A global that is not
 * assigned here keeps its value across a reset.
 */
#pragma once

#include "decompressor/guest/sev.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/port_io.h"
#include "decompressor/mm/kaslr.h"
#include "decompressor/mm/unaccepted.h"
#include "efistub/apple.h"
#include "efistub/cmdline.h"
#include "efistub/graphics.h"
#include "efistub/initrd.h"
#include "efistub/paging_levels.h"
#include "efistub/pci_roms.h"
#include "efistub/placement.h"
#include "efistub/secure_boot.h"
#include "efistub/services.h"
#include "efistub/stub_steps.h"

// Puts the stub's globals back to what the image starts with.
namespace fakefw {

inline void reset_stub_globals() {
    // The log level goes back to its named default, not to zero.
    efi::stub_log_level = efi::stub_log_default;
    efi::stub_opt_nokaslr = 0;
    efi::stub_opt_noinitrd = 0;
    efi::stub_opt_no5lvl = 0;
    efi::stub_opt_mem_encrypt = 0;
    efi::stub_opt_nochunk = 0;
    boot::stub_opt_nosoftreserve = 0;
    efi::stub_opt_disable_early_pci_dma = 0;
    efi::load_option_descriptor_warned = 0;
    efi::optional_data_warned = 0;
    efi::devpath_from_text = 0;
    efi::paging_trampoline_page = 0;
    efi::memory_layout_option = nullptr;
    efi::loaded_image = 0;
    efi::dxe_services = 0;
    efi::memory_attribute_protocol = 0;
    efi::boot_services_exited = 0;
    boot::unaccepted_table = 0;
    boot::boot_params_ptr = 0;
    boot::sev_status = 0;
    // Assigning empty braces replaces the whole struct, so no hook set earlier stays behind.
    boot::port_io_hooks = {};
    boot::serial_base = 0;
    boot::fatal_error_handler = nullptr;
    efi::secure_boot_state_cache = 0;
    efi::video_request = {};
}

}  // namespace fakefw
