#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "decompressor/guest/sev.h"
#include "decompressor/guest/snp_psc.h"
#include "fake_arch.h"

namespace test {

// Thrown by a fake hypervisor for an exit it cannot answer (an unknown
// request or exit code, or any exit after a termination request): the test
// fails at once instead of the guest waiting on an answer that never comes.
struct protocol_error : std::logic_error {
    using std::logic_error::logic_error;
};

// The GHCB save-area fields marked valid, as byte offsets.
inline std::vector<uint32_t> ghcb_valid_fields(const boot::ghcb* g) {
    std::vector<uint32_t> fields;
    for (uint32_t bit = 0; bit < 8 * sizeof g->save.valid_bitmap; ++bit)
        if ((g->save.valid_bitmap[bit / 8] >> (bit % 8)) & 1) fields.push_back(bit * 8);
    return fields;
}

// A GHCB exit must offer exactly its exit code, its two exit-information
// words and the given input fields: a missing input would be read as
// garbage, an extra field is one left from an earlier exit (the GHCB was
// not invalidated before this one was filled).
inline void expect_ghcb_fields(const boot::ghcb* g, uint64_t exit_code, std::vector<uint32_t> inputs) {
    for (uint32_t f : {boot::GHCB_SW_EXIT_CODE, boot::GHCB_SW_EXIT_INFO_1, boot::GHCB_SW_EXIT_INFO_2})
        inputs.push_back(f);
    const std::vector<uint32_t> valid = ghcb_valid_fields(g);
    for (uint32_t f : inputs)
        EXPECT_TRUE(boot::ghcb_is_valid(g, f))
            << "exit 0x" << std::hex << exit_code << ": field 0x" << f << " not marked valid";
    for (uint32_t f : valid)
        EXPECT_TRUE(std::find(inputs.begin(), inputs.end(), f) != inputs.end())
            << "exit 0x" << std::hex << exit_code << ": field 0x" << f << " left valid";
}

// A hypervisor (and SVSM) behind VMGEXIT that speaks the GHCB protocol:
// it decodes the GHCB MSR as a request code or a GHCB address, answers
// only the requests it knows with their response codes, checks that each
// GHCB exit offers exactly its fields, and throws protocol_error for any
// other request and for any exit after a termination request. Its answers
// are the knobs below.
struct fake_hypervisor {
    using reason = std::pair<uint32_t, uint32_t>;  // (set, code)

    // SEV information and hypervisor features.
    uint64_t lowest = 1, highest = 2;
    uint64_t info_code = boot::GHCB_MSR_SEV_INFO_RESP;
    uint64_t features = boot::GHCB_HV_FT_SNP | boot::GHCB_HV_FT_MULTI_VMPL;
    uint64_t features_code = boot::GHCB_MSR_HV_FT_RESP;
    // GHCB registration: the frame answered is the one sent plus this.
    uint64_t frame_skew = 0;
    // RMPADJUST result: 0 only at VMPL 0.
    bool at_vmpl0 = true;
    // GHCB exits other than termination and SVSM calls get these.
    uint64_t exit_info_1 = 0, exit_info_2 = 0;
    // SVSM: RAX answers in order (0 once used up), whether it takes the call
    // (clears call_pending), the run-VMPL error word, and for GHCB calls
    // the exit answers.
    std::vector<uint64_t> svsm_answers;
    bool svsm_takes_call = true;
    uint64_t run_vmpl_error = 0;
    uint64_t svsm_exit_info_1 = 0, svsm_exit_info_2 = 0;
    // Called at each SVSM call, after its registers are recorded and before
    // it is answered (to look at the calling area).
    std::function<void()> on_svsm;
    // MSR-protocol page-state changes: the error word answered.
    uint64_t psc_msr_error = 0;
    // GHCB page-state exits: the cur_entry left by successive exits (then
    // end_entry + 1), and an end_entry written back instead of the one sent.
    std::vector<uint16_t> psc_progress;
    std::optional<uint16_t> psc_end_entry;
    uint32_t psc_reserved = 0;  // written into the header's reserved word

    // What it saw.
    std::optional<reason> terminated;
    bool terminated_through_ghcb = false;
    uint64_t termination_info_2 = 0;
    std::vector<uint64_t> requests;    // MSR-protocol request codes, in order
    std::vector<uint64_t> exit_codes;  // GHCB exit codes, in order
    std::optional<uint64_t> registered_frame;
    std::vector<arch::svsm_regs> svsm_inputs;
    std::vector<uint16_t> exit_versions;        // protocol_version of each GHCB exit
    std::vector<uint64_t> psc_msr_requests;     // page-state MSR words, in order
    std::vector<boot::snp_psc_desc> psc_exits;  // descriptor as each exit found it

    void install() {
        fake::set_vmgexit_handler([this](arch::svsm_regs* regs) { exit(regs); });
        fake::set_rmpadjust_handler([this](uint64_t vaddr, uint64_t size, uint64_t attrs) -> uint32_t {
            EXPECT_EQ(vaddr, reinterpret_cast<uintptr_t>(&boot::boot_ghcb_page));
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(attrs, 1u);
            return at_vmpl0 ? 0 : 2;
        });
    }

    static std::string describe(const std::optional<reason>& r) {
        if (!r) return "none";
        return "(" + std::to_string(r->first) + ", " + std::to_string(r->second) + ")";
    }

private:
    void svsm(arch::svsm_regs* regs) {
        if (regs == nullptr) {
            ADD_FAILURE() << "SVSM call without its registers";
            return;
        }
        svsm_inputs.push_back(*regs);
        if (on_svsm) on_svsm();
        boot::svsm_ca* ca = boot::svsm_caa_ptr;
        if (ca == nullptr) {
            ADD_FAILURE() << "SVSM call without a calling area";
            return;
        }
        EXPECT_EQ(ca->call_pending, 1) << "call_pending not set before VMGEXIT";
        if (!svsm_takes_call) return;
        ca->call_pending = 0;
        const size_t n = svsm_inputs.size() - 1;
        regs->rax = n < svsm_answers.size() ? svsm_answers[n] : 0;
    }

    void ghcb_exit(uint64_t address, arch::svsm_regs* regs) {
        auto* g = reinterpret_cast<boot::ghcb*>(address);
        EXPECT_EQ(g->ghcb_usage, 0u);
        const uint64_t code = boot::ghcb_get(g, boot::GHCB_SW_EXIT_CODE);
        const uint64_t info1 = boot::ghcb_get(g, boot::GHCB_SW_EXIT_INFO_1);
        if (code != boot::SVM_VMGEXIT_TERM_REQUEST && code != boot::SVM_VMGEXIT_PSC &&
            code != boot::SVM_VMGEXIT_SNP_RUN_VMPL) {
            std::ostringstream text;
            text << "unknown GHCB exit 0x" << std::hex << code;
            throw protocol_error(text.str());
        }
        expect_ghcb_fields(g, code,
                           code == boot::SVM_VMGEXIT_PSC ? std::vector<uint32_t>{boot::GHCB_SW_SCRATCH}
                                                         : std::vector<uint32_t>{});
        exit_codes.push_back(code);
        exit_versions.push_back(g->protocol_version);
        if (code == boot::SVM_VMGEXIT_TERM_REQUEST) {
            terminated = reason{info1 & 0xf, (info1 >> 4) & 0xff};
            terminated_through_ghcb = true;
            termination_info_2 = boot::ghcb_get(g, boot::GHCB_SW_EXIT_INFO_2);
            return;
        }
        uint64_t answer1 = exit_info_1, answer2 = exit_info_2;
        if (code == boot::SVM_VMGEXIT_PSC) psc(g);
        if (code == boot::SVM_VMGEXIT_SNP_RUN_VMPL) {
            svsm(regs);
            answer1 = svsm_exit_info_1;
            answer2 = svsm_exit_info_2;
        }
        boot::ghcb_set(g, boot::GHCB_SW_EXIT_INFO_1, answer1);
        boot::ghcb_set(g, boot::GHCB_SW_EXIT_INFO_2, answer2);
    }

    void psc(boot::ghcb* g) {
        EXPECT_EQ(boot::ghcb_get(g, boot::GHCB_SW_SCRATCH), reinterpret_cast<uintptr_t>(g->shared_buffer));
        auto* d = reinterpret_cast<boot::snp_psc_desc*>(g->shared_buffer);
        psc_exits.push_back(*d);
        const size_t n = psc_exits.size() - 1;
        d->hdr.cur_entry = n < psc_progress.size() ? psc_progress[n] : static_cast<uint16_t>(d->hdr.end_entry + 1);
        if (psc_end_entry) d->hdr.end_entry = *psc_end_entry;
        d->hdr.reserved = psc_reserved;
    }

    void exit(arch::svsm_regs* regs) {
        if (terminated) throw protocol_error("VMGEXIT after the termination request " + describe(terminated));
        const uint64_t v = fake::msr(x86::MSR_GHCB);
        const uint64_t code = v & boot::GHCB_MSR_INFO_MASK;
        if (code == 0 && v != 0) return ghcb_exit(v, regs);
        requests.push_back(code);
        uint64_t answer = 0;
        switch (code) {
            case boot::GHCB_MSR_SEV_INFO_REQ: answer = highest << 48 | lowest << 32 | info_code; break;
            case boot::GHCB_MSR_HV_FT_REQ: answer = features << 12 | features_code; break;
            case boot::GHCB_MSR_REG_GPA_REQ:
                registered_frame = v >> 12;
                answer = (*registered_frame + frame_skew) << 12 | boot::GHCB_MSR_REG_GPA_RESP;
                break;
            case boot::GHCB_MSR_VMPL_REQ:
                EXPECT_EQ((v >> 32) & 0xff, 0u) << "run-VMPL target";
                svsm(regs);
                answer = run_vmpl_error << 32 | boot::GHCB_MSR_VMPL_RESP;
                break;
            case boot::GHCB_MSR_PSC_REQ:
                psc_msr_requests.push_back(v);
                answer = psc_msr_error << 32 | boot::GHCB_MSR_PSC_RESP;
                break;
            case boot::GHCB_MSR_TERM_REQ: terminated = reason{(v >> 12) & 0xf, (v >> 16) & 0xff}; return;
            default: {
                std::ostringstream text;
                text << "unknown GHCB MSR request 0x" << std::hex << v;
                throw protocol_error(text.str());
            }
        }
        fake::set_msr(x86::MSR_GHCB, answer);
    }
};

}  // namespace test
