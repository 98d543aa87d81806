/*
 * Runs the guest's SNP page-state and validation code against a fake hypervisor and a fake
 * PVALIDATE, and checks what was asked for and in which order. Single pages go through the MSR
 * protocol, ranges through descriptors in the active GHCB, and validation goes through PVALIDATE
 * or, when svsm_vmpl is not zero, a request in the calling area. The fixture logs each PVALIDATE
 * with the number of page-state requests seen so far, which ties the two logs into one order.
 * Fatal paths end in a fake halt exception, after which the recorded termination reason is
 * compared. Tests with several cases call SetUp again for each one.
 */
#include "decompressor/guest/snp_psc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/guest/sev.h"
#include "decompressor/guest/sev_operations.h"
#include "decompressor/lib/cpu_features.h"
#include "fake_arch.h"
#include "fake_hypervisor.h"
#include "fake_phys.h"
#include "ghcb_page_tables.h"

namespace {

using reason = test::fake_hypervisor::reason;

constexpr uint64_t K4 = 0x1000, M2 = 0x200000;
constexpr uint64_t SEV_SNP = 0x7;
// Deliberately unrelated to the address of calling_area, so a request that passes the virtual
// address instead of the physical one fails the RCX checks.
constexpr uint64_t CAA_PHYS = 0x7fe000;
// The two reasons that tell a refused page-state change from a refused validation; both paths halt
// alike, so the code is what separates them.
constexpr reason PAGE_STATE{1, 1}, VALIDATION{1, 2};

// Here size is PVALIDATE's page-size operand, not a byte count: 0 stands for 4 KiB and 1 for 2
// MiB.
struct pvalidate_call {
    uint64_t vaddr, size;
    bool validate;
    size_t msr_requests_before;  // page-state MSR requests seen before it
    bool operator==(const pvalidate_call&) const = default;
};

alignas(4096) boot::svsm_ca calling_area;

// Starts each test at VMPL 0 with SNP on and the boot GHCB already active. Tests that need an SVSM
// or no GHCB change that state after SetUp.
struct snp_fixture : ::testing::Test {
    test::fake_hypervisor hv;
    std::vector<pvalidate_call> pvalidates;
    // PVALIDATE's answer to each call (default: success).
    std::function<arch::pvalidate_result(const pvalidate_call&)> pvalidate_answer;

    // Also called by hand inside loops, so it must reset whatever an earlier case left behind:
    // logs, scripted answers, the termination reason and svsm_vmpl.
    void SetUp() override {
        fake::reset_arch();
        hv = test::fake_hypervisor{};
        // Must follow the assignment above, which replaces the whole object with a fresh one.
        hv.install();
        pvalidates.clear();
        pvalidate_answer = nullptr;
        fake::set_pvalidate_handler([this](uint64_t vaddr, uint64_t size, bool validate) {
            // The call is logged before it is answered, so a refused PVALIDATE still appears in
            // the log.
            pvalidates.push_back({vaddr, size, validate, hv.psc_msr_requests.size()});
            return pvalidate_answer ? pvalidate_answer(pvalidates.back()) : arch::pvalidate_result{0, false};
        });
        boot::sev_status = SEV_SNP;
        boot::ghcb_protocol_version = 2;
        boot::svsm_vmpl = 0;
        boot::svsm_caa_ptr = &calling_area;
        boot::svsm_caa_phys = CAA_PHYS;
        std::memset(&calling_area, 0, sizeof calling_area);
        std::memset(&boot::boot_ghcb_page, 0, sizeof boot::boot_ghcb_page);
        boot::active_ghcb = &boot::boot_ghcb_page;
    }
    // Clears the globals that point at or describe this test's state, so that nothing carries over
    // into the next test.
    void TearDown() override {
        boot::sev_status = 0;
        boot::svsm_vmpl = 0;
        boot::svsm_caa_ptr = nullptr;
        boot::active_ghcb = nullptr;
        boot::encryption_mask = 0;
        fake::reset_phys();
    }

    // No GHCB yet, and identity tables that map the boot GHCB page.
    void before_ghcb_setup() {
        // Undoes the active GHCB that SetUp installed; setup code then has to build one itself.
        boot::active_ghcb = nullptr;
        boot::encryption_mask = uint64_t{1} << 51;
        test::ghcb_page_tables();
        fake::set_msr(x86::MSR_GHCB, 0);
    }

    // Views the calling area's buffer in place. The next SVSM call may overwrite it, so tests copy
    // the request from inside on_svsm while it is still as sent.
    boot::svsm_pvalidate_call& request() {
        return *reinterpret_cast<boot::svsm_pvalidate_call*>(calling_area.svsm_buffer);
    }

    // Passes only if f halts and the hypervisor was told the wanted reason. The halt alone would
    // not show which check stopped the guest.
    template <class F>
    void expect_termination(F&& f, reason want, const std::string& what) {
        EXPECT_THROW(f(), fake::halted) << what;
        EXPECT_EQ(test::fake_hypervisor::describe(hv.terminated), test::fake_hypervisor::describe(want)) << what;
    }
};

// ---- one page -------------------------------------------------------------

TEST_F(snp_fixture, page_changes_do_nothing_without_snp) {
    boot::sev_status = 0x3;  // SEV-ES only
    boot::snp_page_to_private(0x123000);
    boot::snp_page_to_shared(0x123000);
    EXPECT_TRUE(hv.requests.empty());
    EXPECT_TRUE(pvalidates.empty());
}

TEST_F(snp_fixture, private_asks_the_hypervisor_then_validates_shared_the_reverse) {
    // Has bits set above bit 51 to show that they are masked out of the MSR value, where the
    // operation sits from bit 52. The private request becomes 0x001edcba98765014, while PVALIDATE
    // still gets the full address.
    const uint64_t page = 0x00fedcba98765000ull;
    boot::snp_page_to_private(page);
    ASSERT_EQ(hv.psc_msr_requests.size(), 1u);
    EXPECT_EQ(hv.psc_msr_requests[0], (page & 0xffffffffff000ull) | uint64_t{1} << 52 | 0x014);
    ASSERT_EQ(pvalidates.size(), 1u);
    // The final 1 proves the order: one page-state request had already been made when PVALIDATE
    // ran.
    EXPECT_EQ(pvalidates[0], (pvalidate_call{page, 0, true, 1}));

    boot::snp_page_to_shared(page);
    ASSERT_EQ(pvalidates.size(), 2u);
    // The count is still 1 here, so the second page-state request had not yet been sent when the
    // validation was rescinded.
    EXPECT_EQ(pvalidates[1], (pvalidate_call{page, 0, false, 1})) << "rescind before the page-state change";
    ASSERT_EQ(hv.psc_msr_requests.size(), 2u);
    EXPECT_EQ(hv.psc_msr_requests[1], (page & 0xffffffffff000ull) | uint64_t{2} << 52 | 0x014);
    EXPECT_FALSE(hv.terminated);
}

// Covers both ways a single page can fail. A refused page-state change must stop the guest before
// PVALIDATE, and a refused PVALIDATE must stop it with the other reason.
TEST_F(snp_fixture, refused_page_state_or_validation_terminates) {
    hv.psc_msr_error = 1;
    expect_termination([] { boot::snp_page_to_private(0x5000); }, PAGE_STATE, "private, MSR error");
    EXPECT_TRUE(pvalidates.empty()) << "validated a page the hypervisor refused";

    struct pv_case {
        const char* what;
        arch::pvalidate_result answer;
    };
    // The carry flag counts as failure even with EAX 0. EAX 6, a size mismatch, is fatal here
    // because a 4 KiB page cannot be split further.
    for (const pv_case& c : {pv_case{"carry", {0, true}}, pv_case{"EAX 1", {1, false}}, pv_case{"EAX 6", {6, false}}}) {
        // Drops the MSR error set above and the reason recorded by the previous case, which could
        // otherwise satisfy the next check.
        SetUp();
        pvalidate_answer = [&](const pvalidate_call&) { return c.answer; };
        expect_termination([] { boot::validate_page(0x6000, 0x6000, true); }, VALIDATION, c.what);
    }
}

// Checks the request sent for one page in both directions, and that interrupts are off during the
// call and afterwards back as they were. PVALIDATE itself must not run.
TEST_F(snp_fixture, validation_through_the_svsm) {
    boot::svsm_vmpl = 1;
    for (const bool validate : {true, false}) {
        // The two values differ in bit 9, the interrupt flag. Starting with it clear catches code
        // that enables interrupts afterwards instead of restoring them.
        for (const uint64_t flags_before : {uint64_t{0x2}, uint64_t{0x202}}) {
            SetUp();
            // SetUp has just put svsm_vmpl back to 0, so it has to be set again for each case.
            boot::svsm_vmpl = 1;
            fake::set_flags(flags_before);
            std::vector<boot::svsm_pvalidate_call> seen;
            bool irq_on_during = true;
            // Runs in the middle of the SVSM call, the one moment at which the request and the
            // interrupt flag can be seen as the SVSM would see them.
            hv.on_svsm = [&] {
                seen.push_back(request());
                irq_on_during = (fake::flags() & x86::FLAGS_IF) != 0;
            };
            // The virtual and physical addresses differ on purpose: the entry must carry the
            // physical one, giving 0x345004 for validate and 0x345000 for rescind.
            boot::validate_page(0x7000, 0x345000, validate);
            const std::string what = std::string(validate ? "validate" : "rescind") +
                                     ((flags_before & x86::FLAGS_IF) ? ", interrupts on" : ", interrupts off");
            EXPECT_TRUE(pvalidates.empty()) << what;
            ASSERT_EQ(seen.size(), 1u) << what;
            EXPECT_EQ(seen[0].num_entries, 1) << what;
            EXPECT_EQ(seen[0].cur_index, 0) << what;
            EXPECT_EQ(seen[0].entry[0], uint64_t{0x345} << 12 | (validate ? 4u : 0u)) << what;
            EXPECT_EQ(hv.svsm_inputs[0].rax, 1u) << what;
            // RCX holds the physical address of the request, which begins 8 bytes into the calling
            // area: 0x7fe008.
            EXPECT_EQ(hv.svsm_inputs[0].rcx, CAA_PHYS + 8) << what;
            EXPECT_FALSE(irq_on_during) << what;
            EXPECT_EQ(fake::flags() & x86::FLAGS_IF, flags_before & x86::FLAGS_IF) << what;
        }
    }
    SetUp();
    boot::svsm_vmpl = 1;
    hv.svsm_answers = {0x80001000};
    expect_termination([] { boot::validate_page(0x7000, 0x7000, true); }, VALIDATION, "SVSM refuses");
}

// ---- acceptance: descriptors ------------------------------------------------

struct layout_case {
    const char* what;
    uint64_t start, end;
    std::vector<unsigned> per_descriptor;  // entries of each descriptor sent
    unsigned large;                        // 2 MiB entries among them
};

// Decodes the descriptors sent for each range and checks that their entries cover it without gap
// or overlap, use 2 MiB only where alignment and length allow, and are then validated in the same
// order.
TEST_F(snp_fixture, accepted_ranges_are_cut_into_descriptors) {
    // A descriptor holds up to 64 entries. [2M, 4M - 4K) is one page short of a large page, so it
    // takes 511 small ones: 7 * 64 + 63. [4K, 2M + 8K) takes 511 pages up to 2M and 2 after it,
    // 513 in all: 8 * 64 + 1.
    const std::vector<layout_case> table = {
        {"[0, 6M)", 0, 3 * M2, {3}, 3},
        {"[2M, 4M)", M2, 2 * M2, {1}, 1},
        {"[2M, 4M - 4K)", M2, 2 * M2 - K4, {64, 64, 64, 64, 64, 64, 64, 63}, 0},
        {"[4K, 2M + 8K)", K4, M2 + 2 * K4, {64, 64, 64, 64, 64, 64, 64, 64, 1}, 0},
        {"[0, 2M + 4K)", 0, M2 + K4, {2}, 1},
        {"[2M - 4K, 4M + 4K)", M2 - K4, 2 * M2 + K4, {3}, 1},
    };
    for (const layout_case& c : table) {
        SetUp();
        boot::snp_accept_range(c.start, c.end);
        EXPECT_FALSE(hv.terminated) << c.what;
        ASSERT_EQ(hv.psc_exits.size(), c.per_descriptor.size()) << c.what;
        // The address the next entry must start at. It runs on across descriptors, so a gap or
        // overlap between two of them is caught as well.
        uint64_t at = c.start;
        unsigned large = 0;
        std::vector<pvalidate_call> want_pv;
        for (size_t d = 0; d < hv.psc_exits.size(); ++d) {
            const boot::snp_psc_desc& desc = hv.psc_exits[d];
            EXPECT_EQ(desc.hdr.cur_entry, 0) << c.what << ", descriptor " << d;
            EXPECT_EQ(desc.hdr.reserved, 0u) << c.what << ", descriptor " << d;
            // end_entry is the index of the last entry, not a count, hence the + 1 here and the <=
            // in the loop below.
            ASSERT_EQ(desc.hdr.end_entry + 1u, c.per_descriptor[d]) << c.what << ", descriptor " << d;
            for (unsigned i = 0; i <= desc.hdr.end_entry; ++i) {
                const uint64_t e = desc.entries[i];
                const uint64_t size = boot::psc_entry_pagesize(e) ? M2 : K4;
                EXPECT_EQ(boot::psc_entry_gfn(e) << 12, at) << c.what << ", entry " << i << " of descriptor " << d;
                EXPECT_EQ(boot::psc_entry_op(e), boot::SNP_PAGE_STATE_PRIVATE) << c.what;
                EXPECT_EQ(e & 0xfff, 0u) << c.what << ": cur_page";
                EXPECT_EQ(e >> 57, 0u) << c.what << ": reserved bits";
                if (size == M2) {
                    EXPECT_EQ(at % M2, 0u) << c.what << ": unaligned 2 MiB entry";
                    ++large;
                }
                // The trailing 0 is only a filler; the comparison below goes field by field and
                // leaves it out.
                want_pv.push_back({at, boot::psc_entry_pagesize(e), true, 0});
                at += size;
            }
        }
        EXPECT_EQ(at, c.end) << c.what << ": entries do not tile the range";
        EXPECT_EQ(large, c.large) << c.what;
        ASSERT_EQ(pvalidates.size(), want_pv.size()) << c.what;
        for (size_t i = 0; i < want_pv.size(); ++i) {
            EXPECT_EQ(pvalidates[i].vaddr, want_pv[i].vaddr) << c.what << ", PVALIDATE " << i;
            EXPECT_EQ(pvalidates[i].size, want_pv[i].size) << c.what << ", PVALIDATE " << i;
            EXPECT_TRUE(pvalidates[i].validate) << c.what;
        }
    }
}

// With start equal to end there is no exit, no PVALIDATE and no change of the active GHCB.
TEST_F(snp_fixture, empty_range_sends_nothing) {
    boot::snp_accept_range(4 * M2, 4 * M2);
    EXPECT_TRUE(hv.exit_codes.empty());
    EXPECT_TRUE(pvalidates.empty());
    EXPECT_EQ(boot::active_ghcb, &boot::boot_ghcb_page);
}

TEST_F(snp_fixture, hypervisor_may_take_several_exits_per_descriptor) {
    // The values of cur_entry after each exit. Ten pages give end_entry 9, so 4 and 8 mean more
    // work and 10 means finished.
    hv.psc_progress = {4, 8, 10};
    boot::snp_accept_range(0, 10 * K4);
    EXPECT_FALSE(hv.terminated);
    ASSERT_EQ(hv.psc_exits.size(), 3u);
    const uint16_t resent[] = {0, 4, 8};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hv.psc_exits[i].hdr.cur_entry, resent[i]) << "exit " << i << " must resend the copy as left";
        EXPECT_EQ(hv.psc_exits[i].hdr.end_entry, 9) << "exit " << i;
    }
    EXPECT_EQ(hv.exit_codes, std::vector<uint64_t>(3, boot::SVM_VMGEXIT_PSC));
    // Ten pages, each validated once: the repeated exits must not lead to repeated validation.
    EXPECT_EQ(pvalidates.size(), 10u);
}

// Each case breaks one rule for the hypervisor's answer: end_entry and the reserved word stay as
// sent, both exit-information words report success, and cur_entry moves forward on every exit.
TEST_F(snp_fixture, unexpected_page_state_answers_terminate) {
    struct bad_case {
        const char* what;
        std::function<void(test::fake_hypervisor&)> set;
    };
    const bad_case table[] = {
        {"end_entry grown to 12", [](test::fake_hypervisor& h) { h.psc_end_entry = 12; }},
        {"sw_exit_info_2 non-zero", [](test::fake_hypervisor& h) { h.exit_info_2 = 1; }},
        {"sw_exit_info_1 error", [](test::fake_hypervisor& h) { h.exit_info_1 = 2; }},
        {"reserved word set", [](test::fake_hypervisor& h) { h.psc_reserved = 1; }},
        {"end_entry shrunk to 2", [](test::fake_hypervisor& h) { h.psc_end_entry = 2; }},
        {"no progress",
         [](test::fake_hypervisor& h) {
             h.psc_progress = {4, 4};
         }},
        {"cur_entry moved back",
         [](test::fake_hypervisor& h) {
             h.psc_progress = {4, 2};
         }},
    };
    for (const bad_case& c : table) {
        SetUp();
        // The default is partial progress, 4 of 10 entries, so the answer is examined while work
        // remains. The last two cases replace it with their own sequence.
        hv.psc_progress = {4};
        c.set(hv);
        expect_termination([] { boot::snp_accept_range(0, 10 * K4); }, PAGE_STATE, c.what);
        // Not even entries 0 to 3, which the hypervisor reported as done, may be validated before
        // the whole descriptor is finished.
        EXPECT_TRUE(pvalidates.empty()) << c.what << ": validated before the hypervisor finished";
    }
}

// ---- acceptance: PVALIDATE --------------------------------------------------

TEST_F(snp_fixture, size_mismatch_on_2m_is_redone_as_4k_pages) {
    // Refuses each 2 MiB call with 6, the size mismatch, and accepts each 4 KiB one.
    pvalidate_answer = [](const pvalidate_call& c) { return arch::pvalidate_result{c.size == 1 ? 6u : 0u, false}; };
    boot::snp_accept_range(M2, 2 * M2);
    EXPECT_FALSE(hv.terminated);
    // One refused 2 MiB attempt plus 512 small pages, running from 0x200000 to 0x3ff000.
    ASSERT_EQ(pvalidates.size(), 513u);
    EXPECT_EQ(pvalidates[0].size, 1u);
    for (unsigned i = 0; i < 512; ++i) {
        EXPECT_EQ(pvalidates[1 + i].vaddr, M2 + i * K4) << "4 KiB redo " << i;
        EXPECT_EQ(pvalidates[1 + i].size, 0u);
        EXPECT_TRUE(pvalidates[1 + i].validate);
    }
}

// A size mismatch on a 2 MiB entry is the one failure with a fallback; the cases here are those
// that must stop the guest.
TEST_F(snp_fixture, other_pvalidate_failures_terminate) {
    struct fail_case {
        const char* what;
        uint64_t start, end;
        std::function<arch::pvalidate_result(const pvalidate_call&)> answer;
    };
    // In the last case the 2 MiB attempt falls back as usual, then the page at 0x64000 fails with
    // carry, so a failure within the redo must be noticed too.
    const fail_case table[] = {
        {"6 on a 4 KiB entry", 0, K4,
         [](const pvalidate_call&) {
             return arch::pvalidate_result{6, false};
         }},
        {"carry on a 2 MiB entry", 0, M2,
         [](const pvalidate_call&) {
             return arch::pvalidate_result{0, true};
         }},
        {"EAX 1 on a 2 MiB entry", 0, M2,
         [](const pvalidate_call&) {
             return arch::pvalidate_result{1, false};
         }},
        {"a 4 KiB redo fails", 0, M2,
         [](const pvalidate_call& c) {
             if (c.size == 1) return arch::pvalidate_result{6, false};
             return arch::pvalidate_result{0, c.vaddr == 100 * K4};
         }},
    };
    for (const fail_case& c : table) {
        SetUp();
        pvalidate_answer = c.answer;
        expect_termination([&] { boot::snp_accept_range(c.start, c.end); }, VALIDATION, c.what);
    }
}

// ---- acceptance through the SVSM -------------------------------------------

TEST_F(snp_fixture, svsm_size_mismatch_resumes_then_redoes_at_4k) {
    boot::svsm_vmpl = 1;
    fake::set_flags(0x202);
    std::vector<boot::svsm_pvalidate_call> seen;
    bool irq_on_during = false;
    // One answer for each expected call: the refusal, the resumed request, and the two redo
    // requests.
    hv.svsm_answers = {boot::SVSM_PVALIDATE_FAIL_SIZEMISMATCH, 0, 0, 0};
    hv.on_svsm = [&] {
        // The copy has to be taken before cur_index is changed below, so that it shows the request
        // as the guest sent it.
        seen.push_back(request());
        irq_on_during |= (fake::flags() & x86::FLAGS_IF) != 0;
        if (seen.size() == 1) request().cur_index = 1;  // first entry done, the 2 MiB one refused
    };
    // Entries: 4 KiB at 2M - 4K, 2 MiB at 2M, 4 KiB at 4M.
    boot::snp_accept_range(M2 - K4, 2 * M2 + K4);
    EXPECT_FALSE(hv.terminated);
    EXPECT_TRUE(pvalidates.empty());
    ASSERT_EQ(seen.size(), 4u);
    // Bit 0 marks a 2 MiB page and bit 2 asks for validation: 0x1ff004, 0x200005 and 0x400004.
    const uint64_t want3[] = {(M2 - K4) | 4, M2 | 1 | 4, (2 * M2) | 4};
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].num_entries, 3) << "request " << i;
        for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(seen[i].entry[k], want3[k]) << "request " << i << ", entry " << k;
    }
    EXPECT_EQ(seen[0].cur_index, 0);
    EXPECT_EQ(seen[1].cur_index, 2) << "the second request resumes past the refused entry";
    // The 512 pages do not fit in one request, so 510 go first and the other 2 follow.
    EXPECT_EQ(seen[2].num_entries, 510);
    EXPECT_EQ(seen[3].num_entries, 2);
    // Not reset between the two redo requests, so the second must continue where the first
    // stopped.
    uint64_t pfn = M2 >> 12;
    for (unsigned r = 2; r < 4; ++r) {
        EXPECT_EQ(seen[r].cur_index, 0);
        for (unsigned k = 0; k < seen[r].num_entries; ++k, ++pfn)
            ASSERT_EQ(seen[r].entry[k], pfn << 12 | 4) << "redo request " << r << ", entry " << k;
    }
    for (const arch::svsm_regs& in : hv.svsm_inputs) {
        EXPECT_EQ(in.rax, 1u);
        EXPECT_EQ(in.rcx, CAA_PHYS + 8);
    }
    EXPECT_FALSE(irq_on_during);
    EXPECT_NE(fake::flags() & x86::FLAGS_IF, 0u) << "interrupts not re-enabled";
}

// cur_index stays 0 in both cases, so entry 0 is the refused one. A mismatch on a 4 KiB entry has
// no smaller size to fall back to.
TEST_F(snp_fixture, svsm_validation_failures_terminate) {
    struct svsm_case {
        const char* what;
        uint64_t start, end;
        uint64_t answer;
    };
    const svsm_case table[] = {
        {"other error", 0, M2, 0x80001000},
        {"size mismatch on a 4 KiB entry", 0, K4, boot::SVSM_PVALIDATE_FAIL_SIZEMISMATCH},
    };
    for (const svsm_case& c : table) {
        SetUp();
        boot::svsm_vmpl = 1;
        hv.svsm_answers = {c.answer};
        expect_termination([&] { boot::snp_accept_range(c.start, c.end); }, VALIDATION, c.what);
    }
}

TEST_F(snp_fixture, svsm_that_keeps_rewinding_cannot_overflow_the_redo_list) {
    boot::svsm_vmpl = 1;
    hv.svsm_answers.assign(200, boot::SVSM_PVALIDATE_FAIL_SIZEMISMATCH);
    // Winding cur_index back makes the same 2 MiB entry look refused again on every call, although
    // the request has only two entries to set aside.
    hv.on_svsm = [&] { request().cur_index = 0; };
    expect_termination([] { boot::snp_accept_range(0, 2 * M2); }, VALIDATION, "rewinding SVSM");
    // A descriptor holds at most 64 entries, so more than 64 refusals cannot be genuine; the guest
    // has to stop by the 65th call.
    EXPECT_LE(hv.svsm_inputs.size(), 65u);
}

}  // namespace

namespace {

// ---- the boot GHCB page under SNP --------------------------------------------

// The page is made shared (rescinded, then the page-state change) before it
// is registered, and private and validated again when it is retired; with
// an SVSM every validation call of both goes through the MSR protocol,
// since no GHCB is active at either time.
TEST_F(snp_fixture, ghcb_page_life_cycle) {
    for (const bool svsm : {false, true}) {
        SetUp();
        const char* what = svsm ? "under an SVSM" : "at VMPL 0";
        boot::svsm_vmpl = svsm ? 1 : 0;
        // Has to come after SetUp, which marks the boot GHCB as active.
        before_ghcb_setup();
        const uint64_t page = test::ghcb_page();
        std::vector<uint64_t> svsm_entries;
        hv.on_svsm = [&] { svsm_entries.push_back(request().entry[0]); };

        ASSERT_TRUE(boot::setup_ghcb_page()) << what;
        EXPECT_EQ(boot::active_ghcb, &boot::boot_ghcb_page) << what;
        // At VMPL 0 the rescind is a PVALIDATE instruction and leaves no trace in the request log;
        // under an SVSM it appears as the leading VMPL request.
        const std::vector<uint64_t> at_setup =
            svsm ? std::vector<uint64_t>{boot::GHCB_MSR_VMPL_REQ, boot::GHCB_MSR_PSC_REQ, boot::GHCB_MSR_REG_GPA_REQ}
                 : std::vector<uint64_t>{boot::GHCB_MSR_PSC_REQ, boot::GHCB_MSR_REG_GPA_REQ};
        EXPECT_EQ(hv.requests, at_setup) << what << ": rescind, share, then register";
        EXPECT_EQ(hv.psc_msr_requests, (std::vector<uint64_t>{page | uint64_t{2} << 52 | 0x014})) << what;
        EXPECT_EQ(hv.registered_frame, page >> 12) << what;
        EXPECT_EQ(test::ghcb_pte() & boot::encryption_mask, 0u) << what;

        // Only this log is cleared. psc_msr_requests keeps the set-up entry, which is why
        // retirement is expected at index 1 with a total of 2.
        hv.requests.clear();
        boot::cpu_feature_record = {};
        fake::set_cpuid_leaf(0, {0xd, 0, 0, 0});
        fake::set_cpuid_leaf(1, {0, 0, 1u << 30, 0});  // RDRAND
        boot::retire_ghcb_page();
        EXPECT_EQ(boot::active_ghcb, nullptr) << what;
        const std::vector<uint64_t> at_retirement =
            svsm ? std::vector<uint64_t>{boot::GHCB_MSR_PSC_REQ, boot::GHCB_MSR_VMPL_REQ}
                 : std::vector<uint64_t>{boot::GHCB_MSR_PSC_REQ};
        EXPECT_EQ(hv.requests, at_retirement) << what << ": make private, then validate";
        ASSERT_EQ(hv.psc_msr_requests.size(), 2u) << what;
        EXPECT_EQ(hv.psc_msr_requests[1], page | uint64_t{1} << 52 | 0x014) << what;
        EXPECT_TRUE(hv.exit_codes.empty()) << what << ": a call through the GHCB";
        if (svsm) {
            EXPECT_EQ(svsm_entries, (std::vector<uint64_t>{page, page | 4})) << what << ": rescind, then validate";
            EXPECT_TRUE(pvalidates.empty()) << what;
        } else {
            // The last fields give the order: the rescind came before any page-state request, the
            // validation after both.
            EXPECT_EQ(pvalidates, (std::vector<pvalidate_call>{{page, 0, false, 0}, {page, 0, true, 2}})) << what;
        }
        EXPECT_EQ(test::ghcb_pte() & 1, 0u) << what << ": still present";
        EXPECT_NE(test::ghcb_pte() & boot::encryption_mask, 0u) << what;
        EXPECT_FALSE(hv.terminated) << what;
        // Called by hand so the second round starts without the first one's page tables; the
        // framework calls it once more at the end, so it must be harmless when repeated.
        TearDown();
    }
}

TEST_F(snp_fixture, acceptance_whose_ghcb_setup_fails_terminates) {
    // With no active GHCB, snp_accept_range has to set one up itself, and that is the step made to
    // fail here.
    before_ghcb_setup();
    boot::pgt_buffer.size = boot::pgt_buffer.used;  // no page to split the GHCB's 2 MiB page
    expect_termination([] { boot::snp_accept_range(0, 10 * K4); }, PAGE_STATE, "GHCB set-up fails");
    EXPECT_EQ(boot::active_ghcb, nullptr);
    EXPECT_TRUE(hv.exit_codes.empty());
    EXPECT_TRUE(pvalidates.empty());
}

}  // namespace
