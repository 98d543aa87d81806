// SNP acceptance of a range against a hypervisor whose page-state answers
// come from the input: through the GHCB (the header's cur_entry and
// end_entry, its reserved word, the current entry's cur_page and both
// exit-information words written back after each exit), or page by page
// through the MSR protocol (response code and error word).
//
// Input: a control byte (bit 0: the MSR protocol, else the GHCB; bit 1:
// once the answers run out the hypervisor stands still, else it completes
// every descriptor), the first page (u16) and the page count (u16), then
// answers of 8 bytes, one per exit: a flag byte and seven value bytes.
// GHCB flag bits 1:0 pick cur_entry (0: advanced by byte 1, 1: byte 1,
// 2: past the end, 3: the u16 of bytes 1-2); bit 2: end_entry becomes
// byte 3; bit 3: reserved becomes byte 4; bits 4 and 5: exit_info_1 and
// exit_info_2 become bytes 5 and 6; bit 6: the current entry's cur_page
// grows by byte 7. MSR flag bit 0: a response code of byte 1; bit 1: an
// error word of byte 2, at least 1.
//
// Checked: a page is validated only once the hypervisor has reported it
// changed; an answer that refuses, leaves entries out, moves the end,
// stands still or goes back ends in the page-state termination request
// and in no other exit; every other answer is taken, and the range then
// ends with each of its pages validated exactly once; the guest never
// exits more often than the answers it was given plus one per descriptor.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "decompressor/guest/sev.h"
#include "decompressor/guest/snp_psc.h"
#include "fake_arch.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t PAGES_PER_2M = 512;
constexpr size_t ANSWER_INPUT = 8;
// Page numbers the ranges reach: 2048 pages from page 2047 at most.
constexpr size_t PAGE_LIMIT = 4096;

struct hypervisor {
    const uint8_t* answers;
    size_t answer_count;
    bool stall_after;
    size_t exits = 0;
    size_t exit_bound = 0;
    bool bad_answer_given = false;
    bool terminated = false;
    uint64_t term_set = 0, term_code = 0;
    std::vector<bool> changed = std::vector<bool>(PAGE_LIMIT);  // by page number: reported changed

    const uint8_t* next_answer() {
        check(!terminated, "an exit after the termination request");
        ++exits;
        check(exits <= exit_bound, "exits past the answers given: a loop on answers that make no progress");
        return exits <= answer_count ? answers + (exits - 1) * ANSWER_INPUT : nullptr;
    }

    void mark(uint64_t entry) {
        const uint64_t first = boot::psc_entry_gfn(entry);
        const uint64_t n = boot::psc_entry_pagesize(entry) ? PAGES_PER_2M : 1;
        check(first + n <= PAGE_LIMIT, "an entry outside the range");
        for (uint64_t p = 0; p < n; ++p) changed[first + p] = true;
    }

    uint64_t msr_psc(uint64_t request) {
        check(((request >> 52) & 0xf) == boot::SNP_PAGE_STATE_PRIVATE, "not a change to private");
        const uint8_t* a = next_answer();
        uint64_t code = boot::GHCB_MSR_PSC_RESP, error = 0;
        if (a != nullptr && (a[0] & 1)) code = a[1];
        if (a != nullptr && (a[0] & 2)) error = a[2] | 1u;
        if (code != boot::GHCB_MSR_PSC_RESP || error != 0)
            bad_answer_given = true;
        else
            mark(request & 0xffffffffff000ull);
        return error << 32 | code;
    }

    void ghcb_psc(boot::ghcb* g) {
        check(boot::ghcb_get(g, boot::GHCB_SW_EXIT_CODE) == boot::SVM_VMGEXIT_PSC, "not a page-state exit");
        check(boot::ghcb_get(g, boot::GHCB_SW_SCRATCH) == reinterpret_cast<uintptr_t>(g->shared_buffer),
              "the descriptor outside the shared buffer");
        auto* d = reinterpret_cast<boot::snp_psc_desc*>(g->shared_buffer);
        const uint16_t end = d->hdr.end_entry, cur = d->hdr.cur_entry;
        check(end < boot::VMGEXIT_PSC_MAX_ENTRY && cur <= end, "a descriptor out of its bounds");
        const uint8_t* a = next_answer();
        uint64_t info1 = 0, info2 = 0;
        uint16_t now = static_cast<uint16_t>(end + 1);
        if (a == nullptr && stall_after) now = cur;
        bool page_moved = false;
        if (a != nullptr) {
            switch (a[0] & 3) {
                case 0: now = static_cast<uint16_t>(cur + a[1]); break;
                case 1: now = a[1]; break;
                case 2: break;
                default: now = static_cast<uint16_t>(a[1] | a[2] << 8); break;
            }
            if (a[0] & 4) d->hdr.end_entry = a[3];
            if (a[0] & 8) d->hdr.reserved = a[4];
            if (a[0] & 16) info1 = a[5];
            if (a[0] & 32) info2 = a[6];
            if (a[0] & 64) {
                uint64_t& e = d->entries[cur];
                const uint64_t page = e & 0xfff, moved = (page + a[7]) & 0xfff;
                page_moved = moved > page;
                e = (e & ~uint64_t{0xfff}) | moved;
            }
        }
        d->hdr.cur_entry = now;
        const bool moved_on = now > cur || (now == cur && page_moved);
        if (info1 != 0 || info2 != 0 || d->hdr.reserved != 0 || d->hdr.end_entry != end || !moved_on)
            bad_answer_given = true;
        // What the hypervisor reports done, whatever the guest makes of it.
        for (unsigned i = cur; i < now && i <= end; ++i) mark(d->entries[i]);
        boot::ghcb_set(g, boot::GHCB_SW_EXIT_INFO_1, info1);
        boot::ghcb_set(g, boot::GHCB_SW_EXIT_INFO_2, info2);
    }

    void exit() {
        const uint64_t v = fake::msr(x86::MSR_GHCB);
        const uint64_t code = v & boot::GHCB_MSR_INFO_MASK;
        if (code == 0 && v != 0) return ghcb_psc(reinterpret_cast<boot::ghcb*>(v));
        check(!terminated, "an exit after the termination request");
        if (code == boot::GHCB_MSR_TERM_REQ) {
            terminated = true;
            term_set = (v >> 12) & 0xf;
            term_code = (v >> 16) & 0xff;
            return;
        }
        check(code == boot::GHCB_MSR_PSC_REQ, "an unknown MSR protocol request");
        fake::set_msr(x86::MSR_GHCB, msr_psc(v));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const bool msr = data[0] & 1;
    const uint64_t start = (uint64_t{data[1]} | uint64_t{data[2]} << 8) % 2048 * PAGE;
    const uint64_t pages = (uint64_t{data[3]} | uint64_t{data[4]} << 8) % 2048;
    const uint64_t end = start + pages * PAGE;

    hypervisor hv;
    hv.answers = data + 5;
    hv.answer_count = (size - 5) / ANSWER_INPUT;
    hv.stall_after = data[0] & 2;
    // At most 64 entries of a descriptor cover 4 KiB at least each.
    hv.exit_bound = hv.answer_count + (msr ? pages : pages / boot::VMGEXIT_PSC_MAX_ENTRY + 2);

    fake::reset_arch();
    fake::set_msr(x86::MSR_GHCB, 0);
    memset(&boot::boot_ghcb_page, 0, sizeof boot::boot_ghcb_page);
    boot::sev_status = 0x7;  // SEV, SEV-ES, SNP
    boot::ghcb_protocol_version = msr ? 0 : 2;
    boot::svsm_vmpl = 0;
    boot::active_ghcb = msr ? nullptr : &boot::boot_ghcb_page;

    std::vector<unsigned> validated(PAGE_LIMIT);  // by page number: times
    fake::set_vmgexit_handler([&](arch::svsm_regs*) { hv.exit(); });
    fake::set_rmpadjust_handler([](uint64_t, uint64_t, uint64_t) -> uint32_t { return 0; });
    fake::set_pvalidate_handler([&](uint64_t vaddr, uint64_t page_size, bool validate) {
        check(validate, "a page rescinded");
        check(!hv.terminated, "PVALIDATE after the termination request");
        check(vaddr % PAGE == 0, "an unaligned PVALIDATE");
        const uint64_t n = page_size ? PAGES_PER_2M : 1;
        for (uint64_t p = vaddr / PAGE; p < vaddr / PAGE + n; ++p) {
            check(p < PAGE_LIMIT && hv.changed[p], "a page validated that the hypervisor did not report changed");
            ++validated[p];
        }
        return arch::pvalidate_result{0, false};
    });

    bool halted = false;
    try {
        boot::snp_accept_range(start, end);
    } catch (const fake::halted&) {
        halted = true;
    }
    check(halted == hv.terminated, "halted without the termination request, or went on after it");
    if (hv.bad_answer_given) check(halted, "a refused or inconsistent answer was taken");
    if (halted) {
        check(hv.bad_answer_given, "a good answer refused");
        check(hv.term_set == boot::SEV_TERM_SET_BOOT && hv.term_code == boot::term_page_state_change,
              "not the page-state termination reason");
    } else {
        for (uint64_t p = 0; p < PAGE_LIMIT; ++p) {
            const bool inside = p >= start / PAGE && p < end / PAGE;
            check(validated[p] == (inside ? 1u : 0u), "a page of the range not validated once, or one outside it");
        }
    }
    boot::active_ghcb = nullptr;
    boot::sev_status = 0;
    boot::ghcb_protocol_version = 0;
    fake::reset_arch();
    return 0;
}
