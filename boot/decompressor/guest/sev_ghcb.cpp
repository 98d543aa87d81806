// The boot GHCB page's lifetime, the SNP feature gate of the boot-protocol
// road and the identity-map hook: the SEV parts that reach the page tables.
#include "arch/cpu.h"
#include "arch/phys.h"
#include "decompressor/guest/sev.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/cpu_features.h"
#include "decompressor/lib/string.h"
#include "decompressor/mm/ident_map.h"

namespace boot {

// Makes the boot GHCB page shared with the hypervisor and publishes it through active_ghcb. The
// page is marked decrypted before it is cleared, so that the zeroes are written through the shared
// mapping. When that marking fails, active_ghcb stays unchanged.
bool setup_ghcb_page() {
    const uint64_t page = ghcb_address(&boot_ghcb_page);
    if (page_mark_decrypted(page) != 0) return false;
    memset(&boot_ghcb_page, 0, sizeof boot_ghcb_page);
    insn_tables_fill();
    active_ghcb = &boot_ghcb_page;
    if (sev_status & x86::SEV_STATUS_SNP) {
        const uint64_t frame = page >> 12;
        const uint64_t resp = msr_protocol(frame << 12 | GHCB_MSR_REG_GPA_REQ);
        // Registration succeeds only if the response echoes the same frame: a page at 0x5000 must
        // come back as frame 5.
        if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_REG_GPA_RESP || (resp >> 12) != frame)
            ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_ghcb_registration);
    }
    return true;
}

void retire_ghcb_page() {
    if (active_ghcb == nullptr) return;
    if (!cpu_has_feature(X86_FEATURE_RDRAND))
        fatal_error("RDRAND instruction not supported - no trusted source of randomness available\n");
    // Cleared before the page changes state, so that no later test of active_ghcb picks a page
    // that is no longer shared.
    active_ghcb = nullptr;
    const uint64_t page = ghcb_address(&boot_ghcb_page);
    if (page_mark_encrypted(page) != 0) fatal_error("Can't map GHCB page encrypted");
    if (page_mark_not_present(page) != 0) fatal_error("Can't unmap GHCB page");
}

// Drops the low 12 bits of addr, so the match relies on boot_ghcb_page being 4 KiB aligned.
bool addr_in_ghcb_page(uint64_t addr) { return (addr & ~(PAGE_4K - 1)) == ghcb_address(&boot_ghcb_page); }

void enforce_snp_feature_set() {
    if ((sev_status & x86::SEV_STATUS_SNP) == 0) return;
    const uint64_t unsupported = sev_status & SNP_UNSUPPORTED_MASK;
    if (unsupported == 0) return;

    // The MSR request carries only a set and a code; the GHCB exit below also reports the
    // offending bits.
    if (ghcb_protocol_version <= 1) ghcb_msr_terminate(SEV_TERM_SET_GEN, term_snp_unsupported);
    if (active_ghcb == nullptr && !setup_ghcb_page()) ghcb_msr_terminate(SEV_TERM_SET_GEN, term_snp_unsupported);

    ghcb* g = active_ghcb;
    ghcb_invalidate(g);
    ghcb_set(g, GHCB_SW_EXIT_CODE, SVM_VMGEXIT_TERM_REQUEST);
    // The set fills bits 3:0 and the code starts at bit 4, here 0 | 2 << 4 = 0x20.
    ghcb_set(g, GHCB_SW_EXIT_INFO_1, SEV_TERM_SET_GEN | term_snp_unsupported << 4);
    ghcb_set(g, GHCB_SW_EXIT_INFO_2, unsupported);
    arch::write_msr(x86::MSR_GHCB, ghcb_address(g));
    arch::vmgexit();
    // Keeps the guest from booting on if the hypervisor resumes it.
    for (;;) arch::hlt();
}

uint64_t map_cc_pages_then_verify(uint64_t top) {
    if (sev_status & x86::SEV_STATUS_SNP) {
        const auto* bp = reinterpret_cast<const boot_params*>(boot_params_ptr);
        const uint64_t blob_address = bp != nullptr ? bp->cc_blob_address : 0;
        // SNP without a blob: nothing to map (address 0 names no blob).
        if (blob_address != 0) {
            ident_map_add(blob_address, blob_address + sizeof(cc_blob_sev_info));
            const cc_blob_sev_info blob = arch::phys_read<cc_blob_sev_info>(blob_address);
            // The CPUID table's range is known only from the blob just read.
            ident_map_add(blob.cpuid_phys, blob.cpuid_phys + blob.cpuid_len);
        }
    }
    return verify_encryption_bit(top);
}

uint64_t verify_encryption_bit(uint64_t top) {
    if (encryption_mask == 0 || sev_status == 0) return top;

    const uint64_t cr4 = arch::read_cr4();
    // With CR4.PGE (bit 7) clear, the CR3 load also drops global TLB entries, so the probe is read
    // through the new tables.
    arch::write_cr4(cr4 & ~uint64_t{1u << 7});
    uint64_t value;
    while (!arch::rdrand64(&value)) {}
    volatile uint64_t* word = &encryption_probe_word;
    *word = value;

    const uint64_t cr3 = arch::read_cr3();
    // Until CR3 is restored, this code, its stack and the probe word must all be mapped by top.
    arch::write_cr3(top);
    const bool same = *word == value;
    arch::write_cr3(cr3);
    arch::write_cr4(cr4);
    if (same) return top;

    // The new tables map the image with the wrong encryption bit: stop on
    // an unmapped stack, with nothing reported.
    arch::stop_on_stack(0xfffffffffffff000ull);
}

}  // namespace boot
