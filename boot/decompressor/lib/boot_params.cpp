/*
 * Builds a compile-time table of the offset and size of chosen boot_params fields, and defines the
 * global boot_params_ptr, which starts at zero.
 */
#include "boot/boot_params.h"

namespace boot {

// The null pointer is never dereferenced, since sizeof does not evaluate its operand.
#define KEEP(field)                                                                                                    \
    { offsetof(boot_params, field), sizeof(((boot_params*)nullptr)->field) }

constexpr boot_params_to_save boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT] = {
    KEEP(screen_info),
    KEEP(apm_bios_info),
    KEEP(tboot_addr),
    KEEP(ist_info),
    KEEP(hd0_info),
    KEEP(hd1_info),
    KEEP(sys_desc_table),
    KEEP(olpc_ofw_header),
    KEEP(efi_info),
    KEEP(alt_mem_k),
    KEEP(scratch),
    KEEP(e820_entries),
    KEEP(eddbuf_entries),
    KEEP(edd_mbr_sig_buf_entries),
    KEEP(edd_mbr_sig_buffer),
    KEEP(secure_boot),
    KEEP(hdr),
    KEEP(e820_table),
    KEEP(eddbuf),
    KEEP(cc_blob_address),
};

#undef KEEP

BOOT_INIT_DATA uint64_t boot_params_ptr = 0;

}  // namespace boot
