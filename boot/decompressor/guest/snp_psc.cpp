#include "decompressor/guest/snp_psc.h"

#include "arch/cpu.h"
#include "decompressor/guest/sev.h"
#include "decompressor/guest/sev_operations.h"
#include "decompressor/mm/unaccepted.h"

namespace boot {
namespace {

constexpr uint64_t PAGE_2M = 2u << 20;
constexpr uint64_t PAGES_PER_2M = PAGE_2M / PAGE_4K;

[[noreturn]] void fail_page_state() { ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_page_state_change); }
[[noreturn]] void fail_validation() { ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_page_validation); }

// MSR-protocol page-state change of one 4 KiB page.
void msr_page_state(uint64_t paddr, uint64_t op) {
    const uint64_t resp = msr_protocol((paddr & 0xffffffffff000ull) | op << 52 | GHCB_MSR_PSC_REQ);
    if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_PSC_RESP || (resp >> 32) != 0) fail_page_state();
}

svsm_pvalidate_call* svsm_request_area() { return reinterpret_cast<svsm_pvalidate_call*>(svsm_caa_ptr->svsm_buffer); }

svsm_call svsm_pvalidate_call_regs() {
    svsm_call call{};
    call.caa = svsm_caa_ptr;
    call.rax = SVSM_CORE_PVALIDATE;
    call.rcx = svsm_caa_phys + offsetof(svsm_ca, svsm_buffer);
    return call;
}

// Interrupts off for an exchange with the calling area; back on afterwards
// only if they were on.
struct irq_off {
    uint64_t flags = arch::read_flags();
    irq_off() { arch::cli(); }
    ~irq_off() {
        if (flags & x86::FLAGS_IF) arch::sti();
    }
    irq_off(const irq_off&) = delete;
    irq_off& operator=(const irq_off&) = delete;
};

void pvalidate_4k_or_fail(uint64_t vaddr, bool validate) {
    const arch::pvalidate_result r = arch::pvalidate(vaddr, 0, validate);
    if (r.carry || r.eax != 0) fail_validation();
}

// The cur_page field of a psc_entry word: 4 KiB pages of a 2 MiB entry done.
constexpr uint64_t psc_entry_cur_page(uint64_t e) { return e & 0xfff; }

// Sends desc through the GHCB until the hypervisor has processed every entry.
// Each exit must move on, past an entry or within the current one: an end
// moved (entries left undone) or an answer that stands still or goes back
// ends the boot, so no hypervisor keeps the guest here for ever.
void send_psc(const snp_psc_desc& desc) {
    ghcb* g = active_ghcb;
    ghcb_invalidate(g);
    auto* copy = reinterpret_cast<snp_psc_desc*>(g->shared_buffer);
    *copy = desc;
    const uint16_t end_entry = copy->hdr.end_entry;
    es_em_ctxt ctxt{};
    while (copy->hdr.cur_entry <= end_entry) {
        const uint16_t cur = copy->hdr.cur_entry;
        const uint64_t cur_page = psc_entry_cur_page(copy->entries[cur]);
        ghcb_set(g, GHCB_SW_SCRATCH, reinterpret_cast<uintptr_t>(copy));
        if (ghcb_exit_roundtrip(g, &ctxt, SVM_VMGEXIT_PSC, 0, 0) != ES_OK) fail_page_state();
        if (ghcb_get(g, GHCB_SW_EXIT_INFO_2) != 0 || copy->hdr.reserved != 0 || copy->hdr.end_entry != end_entry)
            fail_page_state();
        const uint16_t now = copy->hdr.cur_entry;
        if (now < cur || (now == cur && psc_entry_cur_page(copy->entries[cur]) <= cur_page)) fail_page_state();
    }
}

void pvalidate_batch(const snp_psc_desc& desc) {
    for (unsigned i = 0; i <= desc.hdr.end_entry; ++i) {
        const uint64_t e = desc.entries[i];
        const uint64_t addr = psc_entry_gfn(e) << 12;
        const uint64_t size = psc_entry_pagesize(e);
        const bool validate = psc_entry_op(e) == SNP_PAGE_STATE_PRIVATE;
        const arch::pvalidate_result r = arch::pvalidate(addr, size, validate);
        if (r.carry) fail_validation();
        if (r.eax == 0) continue;
        if (r.eax != PVALIDATE_FAIL_SIZEMISMATCH || size != 1) fail_validation();
        for (uint64_t p = 0; p < PAGES_PER_2M; ++p) pvalidate_4k_or_fail(addr + p * PAGE_4K, validate);
    }
}

void svsm_pvalidate_batch(const snp_psc_desc& desc) {
    irq_off irq;
    svsm_call call = svsm_pvalidate_call_regs();
    svsm_pvalidate_call* pc = svsm_request_area();
    uint64_t redo[VMGEXIT_PSC_MAX_ENTRY];
    unsigned redo_count = 0;

    const unsigned total = desc.hdr.end_entry + 1u;
    unsigned next = 0;
    while (next < total) {
        pc->num_entries = 0;
        pc->cur_index = 0;
        for (; next < total && pc->num_entries < SVSM_PVALIDATE_MAX_COUNT; ++next) {
            const uint64_t e = desc.entries[next];
            pc->entry[pc->num_entries++] = svsm_pvalidate_entry(
                psc_entry_pagesize(e), psc_entry_op(e) == SNP_PAGE_STATE_PRIVATE, psc_entry_gfn(e));
        }
        while (svsm_request(&call) != 0) {
            const unsigned at = pc->cur_index;
            if (call.rax_out != SVSM_PVALIDATE_FAIL_SIZEMISMATCH || at >= pc->num_entries ||
                svsm_entry_page_size(pc->entry[at]) != 1)
                fail_validation();
            // The SVSM owns cur_index: bound the list whatever it reports.
            if (redo_count == VMGEXIT_PSC_MAX_ENTRY) fail_validation();
            redo[redo_count++] = pc->entry[at];
            pc->cur_index = static_cast<uint16_t>(at + 1);
            if (pc->cur_index >= pc->num_entries) break;
        }
    }

    for (unsigned i = 0; i < redo_count; ++i) {
        const uint64_t pfn = svsm_entry_pfn(redo[i]);
        const bool validate = svsm_entry_action(redo[i]);
        for (uint64_t done = 0; done < PAGES_PER_2M;) {
            const uint64_t n =
                PAGES_PER_2M - done < SVSM_PVALIDATE_MAX_COUNT ? PAGES_PER_2M - done : SVSM_PVALIDATE_MAX_COUNT;
            pc->num_entries = static_cast<uint16_t>(n);
            pc->cur_index = 0;
            for (uint64_t k = 0; k < n; ++k) pc->entry[k] = svsm_pvalidate_entry(0, validate, pfn + done + k);
            if (svsm_request(&call) != 0) fail_validation();
            done += n;
        }
    }
}

// Page by page through the MSR protocol and PVALIDATE, which need neither
// a GHCB nor the boot page tables. PVALIDATE works only at VMPL 0, and no
// SVSM is known before the guest set-up: below VMPL 0 the guest stops.
void accept_range_through_msr(uint64_t start, uint64_t end) {
    if (!running_at_vmpl0()) ghcb_msr_terminate(SEV_TERM_SET_BOOT, term_vmpl_not_zero);
    for (uint64_t page = start & ~(PAGE_4K - 1); page < end; page += PAGE_4K) {
        msr_page_state(page, SNP_PAGE_STATE_PRIVATE);
        pvalidate_4k_or_fail(page, true);
        if (page > UINT64_MAX - PAGE_4K) break;
    }
}

}  // namespace

void validate_page(uint64_t vaddr, uint64_t paddr, bool validate) {
    if (svsm_vmpl == 0) {
        pvalidate_4k_or_fail(vaddr, validate);
        return;
    }
    irq_off irq;
    svsm_call call = svsm_pvalidate_call_regs();
    svsm_pvalidate_call* pc = svsm_request_area();
    pc->num_entries = 1;
    pc->cur_index = 0;
    pc->entry[0] = svsm_pvalidate_entry(0, validate, paddr >> 12);
    if (svsm_request(&call) != 0) fail_validation();
}

void snp_page_to_private(uint64_t paddr) {
    if (!snp_active()) return;
    msr_page_state(paddr, SNP_PAGE_STATE_PRIVATE);
    validate_page(paddr, paddr, true);
}

void snp_page_to_shared(uint64_t paddr) {
    if (!snp_active()) return;
    validate_page(paddr, paddr, false);
    msr_page_state(paddr, SNP_PAGE_STATE_SHARED);
}

void snp_accept_range(uint64_t start, uint64_t end) {
    // No GHCB protocol negotiated yet: the UEFI road accepts while it
    // converts the memory map, before its guest set-up, on the firmware's
    // page tables; the boot GHCB page cannot be set up there.
    if (ghcb_protocol_version == 0) {
        accept_range_through_msr(start, end);
        return;
    }
    if (active_ghcb == nullptr && !setup_ghcb_page()) fail_page_state();
    while (start < end) {
        snp_psc_desc desc{};
        unsigned n = 0;
        while (start < end && n < VMGEXIT_PSC_MAX_ENTRY) {
            const bool large = start % PAGE_2M == 0 && end - start >= PAGE_2M;
            desc.entries[n++] = psc_entry(start >> 12, SNP_PAGE_STATE_PRIVATE, large ? 1 : 0);
            start += large ? PAGE_2M : PAGE_4K;
        }
        desc.hdr.end_entry = static_cast<uint16_t>(n - 1);
        send_psc(desc);
        if (svsm_vmpl == 0)
            pvalidate_batch(desc);
        else
            svsm_pvalidate_batch(desc);
    }
}

}  // namespace boot
