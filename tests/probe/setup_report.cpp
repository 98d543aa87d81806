/*
 * Prints the BIOS data from boot_params as a fixed sequence of lines, each array preceded by its
 * entry count.
 */
#include "setup_report.h"

namespace probe {

void report_setup_stage(const boot::boot_params& bp, put_fn put) {
    const out o{put};
    o.fact("alt_mem_k", bp.alt_mem_k);
    o.fact("kbd_status", bp.kbd_status);
    o.key("ist");
    const uint64_t ist[] = {bp.ist_info.signature, bp.ist_info.command, bp.ist_info.event, bp.ist_info.perf_level};
    o.list(ist, 4);
    o.fact("eddbuf_entries", bp.eddbuf_entries);
    // The count is printed as stored, but the loop also stops at the array's capacity. A count
    // above EDD_MAX_ENTRIES therefore shows in the line before, followed by only EDD_MAX_ENTRIES
    // records.
    for (unsigned i = 0; i < bp.eddbuf_entries && i < boot::EDD_MAX_ENTRIES; ++i) {
        const boot::edd_info& e = bp.eddbuf[i];
        o.key_n("edd", i);
        const uint64_t v[] = {e.device,
                              e.version,
                              e.interface_support,
                              e.legacy_max_cylinder,
                              e.legacy_max_head,
                              e.legacy_sectors_per_track,
                              e.params.bytes_per_sector};
        o.list(v, 7);
    }
    o.fact("edd_mbr_sig_buf_entries", bp.edd_mbr_sig_buf_entries);
    // Bounded twice for the same reason, here by EDD_MBR_SIG_MAX.
    for (unsigned i = 0; i < bp.edd_mbr_sig_buf_entries && i < boot::EDD_MBR_SIG_MAX; ++i) {
        o.key_n("edd_mbr_sig", i);
        o.hex(bp.edd_mbr_sig_buffer[i]);
        put("\n");
    }
}

}  // namespace probe
