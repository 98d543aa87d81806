#pragma once
#include <stddef.h>
#include <stdint.h>

// SEV-SNP page-state changes (private/shared, through the hypervisor) and
// page validation (PVALIDATE, or the SVSM below VMPL 0).

namespace boot {

// Page-state-change descriptor as sent in the GHCB's shared buffer.
struct psc_hdr {
    uint16_t cur_entry;  // first entry still to process
    uint16_t end_entry;  // index of the last entry
    uint32_t reserved;
};
inline constexpr unsigned VMGEXIT_PSC_MAX_ENTRY = 64;
struct snp_psc_desc {
    psc_hdr hdr;
    uint64_t entries[VMGEXIT_PSC_MAX_ENTRY];  // psc_entry words
};
static_assert(sizeof(snp_psc_desc) == 520);
static_assert(offsetof(snp_psc_desc, entries) == 8);

enum psc_op : uint64_t {
    SNP_PAGE_STATE_PRIVATE = 1,
    SNP_PAGE_STATE_SHARED = 2,
};

// psc_entry: cur_page 11:0, gfn 51:12, operation 55:52, pagesize 56.
[[nodiscard]] constexpr uint64_t psc_entry(uint64_t gfn, uint64_t op, uint64_t pagesize) {
    return (gfn & 0xffffffffffull) << 12 | (op & 0xf) << 52 | (pagesize & 1) << 56;
}
[[nodiscard]] constexpr uint64_t psc_entry_gfn(uint64_t e) { return (e >> 12) & 0xffffffffffull; }
[[nodiscard]] constexpr uint64_t psc_entry_op(uint64_t e) { return (e >> 52) & 0xf; }
[[nodiscard]] constexpr uint64_t psc_entry_pagesize(uint64_t e) { return (e >> 56) & 1; }

// SVSM validation request in the calling area's buffer.
inline constexpr unsigned SVSM_PVALIDATE_MAX_COUNT = 510;
struct svsm_pvalidate_call {
    uint16_t num_entries;
    uint16_t cur_index;
    uint8_t rsvd1[4];
    uint64_t entry[SVSM_PVALIDATE_MAX_COUNT];  // svsm_pvalidate_entry words
};
static_assert(sizeof(svsm_pvalidate_call) == 4088);

// svsm_pvalidate_entry: page_size 1:0, action 2, ignore_cf 3, pfn 63:12.
[[nodiscard]] constexpr uint64_t svsm_pvalidate_entry(uint64_t page_size, bool validate, uint64_t pfn) {
    return (page_size & 3) | uint64_t{validate} << 2 | pfn << 12;
}
[[nodiscard]] constexpr uint64_t svsm_entry_page_size(uint64_t e) { return e & 3; }
[[nodiscard]] constexpr bool svsm_entry_action(uint64_t e) { return (e >> 2) & 1; }
[[nodiscard]] constexpr uint64_t svsm_entry_pfn(uint64_t e) { return e >> 12; }

// SVSM core protocol, call 1: validate pages.
inline constexpr uint64_t SVSM_CORE_PVALIDATE = 1;
// PVALIDATE's and the SVSM's answer to a 2 MiB validation of 4 KiB pages.
inline constexpr uint32_t PVALIDATE_FAIL_SIZEMISMATCH = 6;
inline constexpr uint64_t SVSM_PVALIDATE_FAIL_SIZEMISMATCH = 0x80001006;

// Validates (true) or rescinds (false) the 4 KiB page at vaddr/paddr.
void validate_page(uint64_t vaddr, uint64_t paddr, bool validate);
// The 4 KiB page at paddr made private and validated / rescinded and
// shared; nothing without SNP. Declared in sev_operations.h too.
void snp_page_to_private(uint64_t paddr);
void snp_page_to_shared(uint64_t paddr);
// The pages of [start, end) made private and validated: in batches through
// the boot GHCB once the guest set-up has negotiated the GHCB protocol,
// else (the UEFI road, before its guest set-up) page by page through the
// MSR protocol, at VMPL 0 only.
void snp_accept_range(uint64_t start, uint64_t end);

}  // namespace boot
