#pragma once

#include "efistub/cmdline.h"
#include "efistub/later_steps.h"
#include "efistub/services.h"

// Puts the stub's globals back to what the image starts with.
namespace fakefw {

inline void reset_stub_globals() {
    efi::stub_log_level = efi::stub_log_default;
    efi::stub_opt_nokaslr = 0;
    efi::stub_opt_noinitrd = 0;
    efi::stub_opt_no5lvl = 0;
    efi::stub_opt_mem_encrypt = 0;
    efi::stub_opt_nochunk = 0;
    efi::stub_opt_nosoftreserve = 0;
    efi::stub_opt_disable_early_pci_dma = 0;
    efi::load_option_descriptor_warned = 0;
    efi::optional_data_warned = 0;
    efi::later_steps_seen = {};
}

}  // namespace fakefw
