// The stub in an SEV-SNP guest whose final memory map holds unaccepted
// memory, run whole from the handover entry to the kernel proper: what the
// e820 conversion must accept at once is accepted with the stub's own state
// at that point (the firmware's page tables, no GHCB, no guest set-up yet).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "decompressor/guest/sev.h"
#include "decompressor/guest/sev_operations.h"
#include "decompressor/mm/unaccepted.h"
#include "efistub/stub_entry.h"
#include "fake_arch.h"
#include "fake_extract.h"
#include "fake_hypervisor.h"
#include "fake_phys.h"
#include "stub_fixture.h"

namespace {

using namespace efi;

constexpr uint64_t K4 = 0x1000, MiB = 0x100000, GiB = 0x40000000;
constexpr uint64_t SEV_SNP = 0x7;

struct pvalidate_call {
    uint64_t vaddr, size;
    bool validate;
    size_t msr_requests_before;  // page-state MSR requests seen before it
    bool operator==(const pvalidate_call&) const = default;
};

class stub_snp : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam(), 16384);  // room for the kernel proper
        fake::reset_arch();
        fake::reset_extract();
        fake::reset_phys();
        boot::ghcb_protocol_version = 0;
        boot::encryption_mask = 0;
        boot::active_ghcb = nullptr;
        boot::svsm_vmpl = 0;
        boot::snp_cpuid_copy = {};
        // Decompressor code reads firmware memory as physical memory;
        // anything else it touches faults.
        fake::phys_identity(fw->memory_base(), fw->memory_end() - fw->memory_base());
        // An SNP guest: CPUID reports SEV (encryption bit 51), the status
        // MSR SEV, SEV-ES and SNP.
        fake::set_cpuid_leaf(0x80000000, {0x8000001f, 0, 0, 0});
        fake::set_cpuid_leaf(0x8000001f, {0x1000f, 51, 0, 0});
        fake::set_msr(x86::MSR_SEV_STATUS, SEV_SNP);
        fake::set_msr(x86::MSR_GHCB, 0);
        hv.install();
        fake::set_pvalidate_handler([this](uint64_t vaddr, uint64_t size, bool validate) {
            pvalidates.push_back({vaddr, size, validate, hv.psc_msr_requests.size()});
            return arch::pvalidate_result{0, false};
        });
        handle = fw->new_handle();
    }
    void TearDown() override {
        boot::ghcb_protocol_version = 0;
        boot::encryption_mask = 0;
        boot::sev_status = 0;
        boot::active_ghcb = nullptr;
        fake::reset_phys();
        fake::reset_arch();
        stub_test::TearDown();
    }

    // The firmware's map with unaccepted memory above 4 GiB: 1 MiB (shorter
    // than two 2 MiB units: accepted at once), then 4 MiB + 8 KiB from
    // 4 GiB + 8 MiB (its 8 KiB tail accepted at once, two units marked).
    void unaccepted_memory_in_the_map() {
        fw->set_memory_map_source([this] {
            std::vector<efi_memory_desc_t> m = fw->memory_map();
            m.push_back(desc(EfiUnacceptedMemoryType, 4 * GiB, MiB));
            m.push_back(desc(EfiUnacceptedMemoryType, 4 * GiB + 8 * MiB, 4 * MiB + 2 * K4));
            return m;
        });
    }

    fakefw::outcome handover() {
        auto* bp = static_cast<boot::boot_params*>(fw->alloc_data(sizeof(boot::boot_params)));
        bp->hdr.type_of_loader = 0x71;
        bp->hdr.initrd_addr_max = 0x37ffffff;
        static const char line[] = "nokaslr";
        char* cmdline = static_cast<char*>(fw->alloc_data(sizeof line));
        std::memcpy(cmdline, line, sizeof line);
        bp->hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmdline));
        params = bp;
        return fw->run([&] { (void)efi_stub_entry(handle, fw->system_table(), bp); });
    }

    test::fake_hypervisor hv;
    std::vector<pvalidate_call> pvalidates;
    boot::boot_params* params = nullptr;
    uint64_t handle = 0;
};
STUB_FORMS(stub_snp);

TEST_P(stub_snp, unaccepted_memory_is_accepted_page_by_page_without_a_ghcb) {
    unaccepted_memory_in_the_map();
    const fakefw::outcome o = handover();
    ASSERT_EQ(o.how, fakefw::outcome::entered_kernel) << o.how << " " << o.error << " " << console_output();
    EXPECT_FALSE(hv.terminated) << test::fake_hypervisor::describe(hv.terminated);

    // The pages accepted at once: the 1 MiB range, then the 8 KiB tail.
    std::vector<uint64_t> pages;
    for (uint64_t p = 4 * GiB; p < 4 * GiB + MiB; p += K4) pages.push_back(p);
    pages.push_back(4 * GiB + 12 * MiB);
    pages.push_back(4 * GiB + 12 * MiB + K4);
    ASSERT_EQ(hv.psc_msr_requests.size(), pages.size());
    ASSERT_EQ(pvalidates.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(hv.psc_msr_requests[i], pages[i] | uint64_t{1} << 52 | 0x014) << "page-state request " << i;
        EXPECT_EQ(pvalidates[i], (pvalidate_call{pages[i], 0, true, i + 1})) << "PVALIDATE " << i;
    }
    // No GHCB on this road: none set up, registered or used.
    EXPECT_EQ(boot::active_ghcb, nullptr);
    EXPECT_FALSE(hv.registered_frame);
    EXPECT_TRUE(hv.exit_codes.empty());
    // The whole units are marked in the stub's table (2 MiB units from
    // 4 GiB: units 4 and 5).
    ASSERT_NE(boot::unaccepted_table, 0u);
    const auto* table = reinterpret_cast<const boot::efi_unaccepted_memory*>(boot::unaccepted_table);
    EXPECT_EQ(table->phys_base, 4 * GiB);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(table + 1)[0], 0x30);
    // The guest set-up ran afterwards, at step 21.
    const auto& requests = hv.requests;
    const auto info = std::find(requests.begin(), requests.end(), boot::GHCB_MSR_SEV_INFO_REQ);
    ASSERT_NE(info, requests.end());
    const auto last_psc = std::find(requests.rbegin(), requests.rend(), boot::GHCB_MSR_PSC_REQ);
    EXPECT_LT(requests.rend() - last_psc, info - requests.begin() + 1) << "page-state change after the guest set-up";
    EXPECT_EQ(boot::ghcb_protocol_version, 2u);
    EXPECT_EQ(boot::encryption_mask, uint64_t{1} << 51);
}

// Below VMPL 0 nothing can validate before the guest set-up has found the
// SVSM: the guest stops with a reason instead of running PVALIDATE.
TEST_P(stub_snp, below_vmpl_0_unaccepted_memory_stops_the_guest) {
    unaccepted_memory_in_the_map();
    hv.at_vmpl0 = false;
    const fakefw::outcome o = handover();
    EXPECT_EQ(o.how, fakefw::outcome::halted) << o.how << " " << o.error;
    EXPECT_EQ(hv.terminated, (test::fake_hypervisor::reason{1, 3}));
    EXPECT_TRUE(pvalidates.empty());
    EXPECT_TRUE(hv.psc_msr_requests.empty());
}

}  // namespace
