/*
 * Runs the SEV guest start-up code against a simulated CPU, physical memory, console and
 * hypervisor, and checks the state it leaves or the way it stops. Each test declares CPUID leaves,
 * MSRs and memory contents, calls into boot, then reads the boot globals, the requests recorded in
 * hv, the console text or the register writes. The boot globals are shared by the whole process,
 * so SetUp puts them back, and tests that loop over cases call it again for each case. Tests that
 * need the GHCB page set encryption_mask before building the page tables, because the table
 * entries and the physical address mask are computed from it.
 */
#include "decompressor/guest/sev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "decompressor/lib/cpu_features.h"
#include "decompressor/mm/ident_map.h"
#include "decompressor/mm/paging_mode.h"
#include "efi/tables.h"
#include "fake_arch.h"
#include "fake_boot_image.h"
#include "fake_console.h"
#include "fake_hypervisor.h"
#include "fake_phys.h"
#include "ghcb_page_tables.h"

namespace {

using reason = test::fake_hypervisor::reason;

// One 64 KiB region, declared in SetUp, backs the addresses from BLOB to SETUP_DATA. They lie a
// page apart, so a full 4096-byte CPUID, secrets or calling-area page does not run into its
// neighbour.
constexpr uint64_t MEM = 0x100000;  // fixture memory: blob, tables, pages
constexpr uint64_t BLOB = MEM;
constexpr uint64_t CPUID_PAGE = MEM + 0x1000;
constexpr uint64_t SECRETS = MEM + 0x2000;
constexpr uint64_t CAA = MEM + 0x3000;
constexpr uint64_t SYSTAB = MEM + 0x4000;
constexpr uint64_t CONFIG = MEM + 0x5000;
constexpr uint64_t SETUP_DATA = MEM + 0x6000;
// Lies outside the MEM region, because ghcb_page_tables declares this pool as a region of its own.
constexpr uint64_t TABLES = 0x2000000;  // page-table pool
constexpr uint64_t TABLES_SIZE = 0x20000;

// The values are cumulative, as each level implies those below it: 0x7 has the SEV, SEV-ES and
// SEV-SNP bits set. A test of a single bit therefore also holds for the higher levels.
constexpr uint64_t SEV = 0x1, SEV_ES = 0x3, SEV_SNP = 0x7;
constexpr unsigned C_BIT = 47;

// The console text of a fatal error ends in the message and the halt.
bool fatal_with(const std::string& message) {
    // The message may stand anywhere in the text, but the halt notice has to be the very last
    // output, so anything printed after the halt also fails the check.
    const std::string text = fake::console_text();
    return text.find(message) != std::string::npos && text.ends_with(" -- System halted");
}

using test::ghcb_page;

// Common ground for the tests: the fake hypervisor, the boot parameters handed to the code under
// test, and helpers that place a blob, a setup_data chain or firmware tables in fake memory. The
// helpers write through fake::phys_store, so they work only after SetUp has declared the region.
struct sev_fixture : ::testing::Test {
    test::fake_hypervisor hv;
    boot::boot_params bp{};
    uint8_t* mem = nullptr;

    // Also called in the middle of tests to start a fresh case. It replaces hv, so answers
    // configured earlier are lost and have to be set after the call. Of bp it resets only
    // cc_blob_address; setup_data and the firmware fields keep what an earlier case stored.
    void SetUp() override {
        fake::reset_arch();
        fake::reset_phys();
        fake::reset_boot_image();
        fake::console_reset();
        boot::sev_status = 0;
        boot::encryption_mask = 0;
        boot::snp_cpuid_copy = {};
        boot::snp_cpuid_std_max = boot::snp_cpuid_hyp_max = boot::snp_cpuid_ext_max = 0;
        boot::ghcb_protocol_version = 0;
        boot::svsm_caa_phys = 0;
        boot::svsm_caa_ptr = nullptr;
        boot::svsm_vmpl = 0;
        boot::active_ghcb = nullptr;
        boot::cpu_feature_record = {};
        boot::boot_params_ptr = 0;
        // The assignment drops earlier requests, answers and termination before the object is
        // installed again.
        hv = test::fake_hypervisor{};
        hv.install();
        // Reading an MSR that was not declared faults, so the GHCB MSR gets a value here. The
        // status MSR is left undeclared on purpose; sev_cpu declares it.
        fake::set_msr(x86::MSR_GHCB, 0);
        mem = fake::phys_region(MEM, 0x10000);
        // A non-zero leftover makes it visible that set-up overwrites the field even when it finds
        // no blob.
        bp.cc_blob_address = 0xdeadbeef;  // left by a loader
    }
    // Clears the globals that point at this fixture or would switch on encryption handling, so
    // nothing refers to bp or to fake memory once the test object is gone.
    void TearDown() override {
        boot::sev_status = 0;
        boot::encryption_mask = 0;
        boot::active_ghcb = nullptr;
        boot::boot_params_ptr = 0;
        fake::reset_phys();
        fake::reset_arch();
    }

    // CPUID reporting SEV with the encryption bit at C_BIT, and the status MSR.
    static void sev_cpu(uint64_t status, unsigned bit = C_BIT) {
        // The highest extended leaf has to reach 0x8000001f, or the SEV leaf is not consulted.
        fake::set_cpuid(0x80000000, 0, {0x80000021, 0, 0, 0});
        // EAX bit 1 reports SEV. EBX bits 5:0 hold the encryption bit position, and 0x140 sets
        // only bits above them: for bit 47 EBX is 0x16f, and 0x16f & 0x3f is 47 again.
        fake::set_cpuid(0x8000001f, 0, {0x1000f, 0x140 | bit, 0, 0});
        fake::set_msr(x86::MSR_SEV_STATUS, status);
    }

    // A valid blob in the setup_data chain: a CPUID page of three entries,
    // a secrets page naming an SVSM at VMPL 2.
    void snp_blob() {
        boot::cc_blob_sev_info blob{};
        blob.magic = boot::CC_BLOB_SEV_HDR_MAGIC;
        blob.secrets_phys = SECRETS;
        blob.secrets_len = 4096;
        blob.cpuid_phys = CPUID_PAGE;
        blob.cpuid_len = 4096;
        fake::phys_store(BLOB, blob);
        // The order matters to callers: leaf 0x8000001f ends up at index 1 of the copied table.
        cpuid_entries({{0, 0x10}, {0x8000001f, 0x1000f}, {0x80000000, 0x80000021}});
        // A non-zero size is what tells the guest that an SVSM is present; the case "no SVSM
        // named" clears just this field.
        fake::phys_store<uint64_t>(SECRETS + boot::SNP_SECRETS_SVSM_SIZE, 0x100000);
        fake::phys_store<uint64_t>(SECRETS + boot::SNP_SECRETS_SVSM_CAA, CAA);
        fake::phys_store<uint8_t>(SECRETS + boot::SNP_SECRETS_SVSM_GUEST_VMPL, 2);
        setup_data_chain({{boot::SETUP_CC_BLOB, static_cast<uint32_t>(BLOB)}});
    }

    // Replaces the whole CPUID page with the given (leaf, EAX) pairs. The other input and output
    // registers stay zero, and count ends up as the number of pairs. There is no bounds check on
    // fn, so keep the lists short.
    static void cpuid_entries(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
        boot::snp_cpuid_table t{};
        for (auto [leaf, eax] : entries) {
            t.fn[t.count].eax_in = leaf;
            t.fn[t.count].eax = eax;
            ++t.count;
        }
        fake::phys_store(CPUID_PAGE, t);
    }

    // Records (type, cc_blob_address) chained in order.
    void setup_data_chain(std::initializer_list<std::pair<uint32_t, uint32_t>> records) {
        uint64_t at = SETUP_DATA;
        bp.hdr.setup_data = at;
        size_t i = 0;
        for (auto [type, blob] : records) {
            boot::cc_setup_data r{};
            r.header.type = type;
            r.header.len = 8;
            // The increment comes before the comparison, so i counts the current record too. With
            // two records the first sees 1 < 2 and links to the address right after itself; the
            // second sees 2 < 2 fail and stores 0, which ends the chain.
            r.header.next = ++i < records.size() ? at + sizeof r : 0;
            r.cc_blob_address = blob;
            fake::phys_store(at, r);
            at += sizeof r;
        }
    }

    // 64-bit firmware whose configuration table holds one entry per
    // (guid, table) given.
    void efi_firmware(std::initializer_list<std::pair<efi::efi_guid_t, uint64_t>> entries) {
        // Copies the four characters without the terminating NUL, since the signature field is a
        // 32-bit word.
        std::memcpy(&bp.efi_info.efi_loader_signature, "EL64", 4);
        // The field holds the low 32 bits only, which is enough because SYSTAB lies below 4 GiB.
        bp.efi_info.efi_systab = static_cast<uint32_t>(SYSTAB);
        efi::efi_system_table_64_t st{};
        st.NumberOfTableEntries = entries.size();
        st.ConfigurationTable = CONFIG;
        fake::phys_store(SYSTAB, st);
        uint64_t at = CONFIG;
        for (auto [guid, table] : entries) {
            fake::phys_store(at, efi::efi_config_table_64_t{guid, table});
            at += sizeof(efi::efi_config_table_64_t);
        }
    }

    // Runs sev_guest_setup; the termination request it ended in, if any.
    std::optional<reason> run_setup(boot::boot_params* params) {
        // A halt is expected only together with a termination request. A halt without one is
        // recorded as a test failure here, so tests of errors that are merely printed call
        // sev_guest_setup directly and expect the exception. A null params is allowed.
        try {
            boot::sev_guest_setup(params);
        } catch (const fake::halted&) {
            if (!hv.terminated) ADD_FAILURE() << "halted without a termination request: " << fake::console_text();
        }
        return hv.terminated;
    }

    // Call it after setting encryption_mask: the mask goes into the entries and is taken out of
    // physical_address_mask at the time of the call.
    static void ghcb_tables() { test::ghcb_page_tables(TABLES, TABLES_SIZE); }
    static uint64_t ghcb_pte() { return test::ghcb_pte(); }
};

// --- Status word, feature gates, encryption bit -----------------------------

TEST_F(sev_fixture, sev_status_needs_the_cpuid_test) {
    // The MSR reports SNP throughout, so a result of 0 can only come from the CPUID test.
    fake::set_msr(x86::MSR_SEV_STATUS, SEV_SNP);
    struct {
        const char* what;
        uint32_t max_ext, sev_eax;
        uint64_t expected;
    } cases[] = {
        {"highest extended leaf 0x8000001e", 0x8000001e, 0x3, 0},
        {"leaf 0x8000001f without SEV", 0x80000021, 0x1, 0},
        {"SEV reported", 0x8000001f, 0x2, SEV_SNP},
    };
    // In the first row leaf 0x8000001f does report SEV, but the highest leaf is 0x8000001e, so it
    // must not count. In the second, 0x1 lacks bit 1, the SEV bit.
    for (const auto& c : cases) {
        fake::set_cpuid(0x80000000, 0, {c.max_ext, 0, 0, 0});
        fake::set_cpuid(0x8000001f, 0, {c.sev_eax, 0, 0, 0});
        EXPECT_EQ(boot::read_sev_status(), c.expected) << c.what;
    }
}

// Checks which status bits the guest refuses under SNP. For 0xf, bits 0 to 2 are accepted and bit
// 3 is left, giving 0x8. The value ending in b has bit 2, the SNP bit, clear, so its many other
// bits yield 0.
TEST_F(sev_fixture, snp_feature_gates) {
    struct {
        uint64_t status;
        uint64_t unsupported;
    } cases[] = {
        {0x1 | 0x2 | 0x4 | 0x80 | 0x100 | 0x200 | 0x4000 | 0x20000, 0},
        {0xf, 0x8},
        {0xfffffffffffffffb, 0},  // without SNP nothing counts
        {0x4 | (uint64_t{1} << 63) | 0x10, (uint64_t{1} << 63) | 0x10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boot::unsupported_snp_bits(c.status), c.unsupported) << "status 0x" << std::hex << c.status;

    // The boot-protocol gate: supported bits pass, 0xf terminates through
    // the GHCB carrying the unsupported bits.
    boot::ghcb_protocol_version = 2;
    boot::sev_status = 0x1 | 0x2 | 0x4 | 0x80 | 0x100 | 0x200 | 0x4000 | 0x20000;
    boot::enforce_snp_feature_set();
    EXPECT_FALSE(hv.terminated);

    // The termination goes through the GHCB page, which first has to be remapped as shared, and
    // that needs live page tables. The accepted status above stops nothing, so it gets by without
    // them.
    ghcb_tables();
    boot::sev_status = 0xf;
    EXPECT_THROW(boot::enforce_snp_feature_set(), fake::halted);
    EXPECT_EQ(hv.terminated, (reason{0, 2}));
    EXPECT_TRUE(hv.terminated_through_ghcb);
    // The second information word carries the refused bits themselves: 0xf without the accepted
    // 0x7.
    EXPECT_EQ(hv.termination_info_2, 0x8u);
    EXPECT_EQ(hv.registered_frame, ghcb_page() >> 12) << "the GHCB is registered before use";
}

// With protocol version 1 and no page tables built, the same refusal and the same reason code have
// to go out through the MSR, which has no room for the refused bits.
TEST_F(sev_fixture, snp_gate_without_a_usable_ghcb_terminates_through_the_msr) {
    boot::sev_status = 0xf;
    boot::ghcb_protocol_version = 1;
    EXPECT_THROW(boot::enforce_snp_feature_set(), fake::halted);
    EXPECT_EQ(hv.terminated, (reason{0, 2}));
    EXPECT_FALSE(hv.terminated_through_ghcb);
}

// --- Guest set-up without a blob: negotiation and SNP checks ----------------

struct setup_case {
    // One row of the negotiation table: the status the CPU reports, the range of protocol versions
    // the hypervisor offers, and the outcome. Fields after termination have defaults, so rows that
    // end in a termination can leave them out.
    const char* what;
    uint64_t status;
    uint64_t lowest, highest;
    std::optional<reason> termination;
    uint16_t version = 0;  // negotiated, when no termination
    bool mask = true;      // encryption_mask set
    std::function<void(test::fake_hypervisor&)> tweak = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// setup_case. Without it a failing case is printed as raw bytes.
void PrintTo(const setup_case& c, std::ostream* os) { *os << c.what; }

class guest_setup : public sev_fixture, public ::testing::WithParamInterface<setup_case> {};

TEST_P(guest_setup, negotiates_or_terminates) {
    const setup_case& c = GetParam();
    sev_cpu(c.status);
    hv.lowest = c.lowest;
    hv.highest = c.highest;
    // Runs after the versions are set and before set-up, so a row can override any hypervisor
    // answer. An empty function must not be called, hence the test.
    if (c.tweak) c.tweak(hv);
    const auto t = run_setup(&bp);
    EXPECT_EQ(t, c.termination) << c.what << ": got " << test::fake_hypervisor::describe(t);
    // Checked before the early return: with no blob placed, the leftover address must be gone even
    // when set-up ended in a termination.
    EXPECT_EQ(bp.cc_blob_address, 0u) << c.what;
    if (c.termination) return;
    EXPECT_EQ(boot::sev_status, c.status) << c.what;
    EXPECT_EQ(boot::ghcb_protocol_version, c.version) << c.what;
    EXPECT_EQ(boot::encryption_mask, c.mask ? uint64_t{1} << C_BIT : 0) << c.what;
}

// The guest takes the highest version both sides know, up to 2: an offer of 1 to 5 gives 2, and 1
// to 1 gives 1. An offer starting at 3 or ending at 0 has no overlap and terminates. The SEV-only
// row offers 9 to 9, which would be refused if negotiation took place, so its success shows that
// it is skipped. SNP needs version 2, so 1 to 1 ends in {0, 2}.
const setup_case setup_cases[] = {
    {"SEV only: no negotiation", SEV, 9, 9, std::nullopt, 0},
    {"status without SEV: no mask", 0x0, 1, 2, std::nullopt, 0, false},
    {"SEV-ES, versions 1 to 5", SEV_ES, 1, 5, std::nullopt, 2},
    {"SEV-ES, versions 1 to 1", SEV_ES, 1, 1, std::nullopt, 1},
    {"SEV-ES, versions 2 to 2", SEV_ES, 2, 2, std::nullopt, 2},
    {"SNP, versions 1 to 1", SEV_SNP, 1, 1, reason{0, 2}},
    {"lowest version 3", SEV_ES, 3, 5, reason{0, 1}},
    {"highest version 0", SEV_ES, 0, 0, reason{0, 1}},
    {"wrong response code", SEV_ES, 1, 2, reason{0, 1}, 0, true, [](test::fake_hypervisor& h) { h.info_code = 0x003; }},
    {"SNP at VMPL 0", SEV_SNP, 1, 2, std::nullopt, 2},
    {"SNP without the SNP feature", SEV_SNP, 1, 2, reason{0, 2}, 0, true,
     [](test::fake_hypervisor& h) { h.features = boot::GHCB_HV_FT_MULTI_VMPL; }},
    {"SNP features answered with a wrong code", SEV_SNP, 1, 2, reason{0, 2}, 0, true,
     [](test::fake_hypervisor& h) { h.features_code = 0x080; }},
    {"SNP below VMPL 0 without an SVSM", SEV_SNP, 1, 2, reason{1, 3}, 0, true,
     [](test::fake_hypervisor& h) { h.at_vmpl0 = false; }},
};
INSTANTIATE_TEST_SUITE_P(sev, guest_setup, ::testing::ValuesIn(setup_cases));

TEST_F(sev_fixture, no_sev_in_cpuid_touches_nothing_but_the_blob_address) {
    // No status MSR is declared: reading it would fault.
    boot::sev_status = 1;  // as the 32-bit head leaves it
    EXPECT_EQ(run_setup(&bp), std::nullopt);
    EXPECT_EQ(bp.cc_blob_address, 0u);
    EXPECT_EQ(boot::sev_status, 1u);
    EXPECT_EQ(boot::encryption_mask, 0u);
    EXPECT_TRUE(hv.requests.empty());
    // With no encryption mask there is nothing to verify: the table address comes back unchanged
    // and neither CR3 nor CR4 is written.
    EXPECT_EQ(boot::verify_encryption_bit(0x1234000), 0x1234000u);
    EXPECT_TRUE(fake::register_writes().empty());
}

TEST_F(sev_fixture, encryption_bit_comes_from_cpuid) {
    for (unsigned bit : {32u, 47u, 51u}) {
        // Clears the mask and the CPUID answers of the previous round, so each position is found
        // afresh.
        SetUp();
        sev_cpu(SEV, bit | 0xc0);  // bits 7:6 are not part of the position
        EXPECT_EQ(run_setup(nullptr), std::nullopt);
        EXPECT_EQ(boot::encryption_mask, uint64_t{1} << bit) << "bit " << bit;
    }
}

// --- Confidential-computing blob --------------------------------------------

struct blob_case {
    const char* what;
    std::function<void(sev_fixture&)> change;
    std::optional<reason> termination;
};

void PrintTo(const blob_case& c, std::ostream* os) { *os << c.what; }

class cc_blob : public sev_fixture, public ::testing::WithParamInterface<blob_case> {};

// The order is fixed: a complete valid blob first, then the one change, then set-up. Each row
// therefore differs from an accepted set-up only by its own change, and the reason code can be put
// down to it.
TEST_P(cc_blob, is_checked) {
    const blob_case& c = GetParam();
    sev_cpu(SEV_SNP);
    snp_blob();
    hv.at_vmpl0 = false;  // the SVSM checks apply
    c.change(*this);
    const auto t = run_setup(&bp);
    EXPECT_EQ(t, c.termination) << c.what << ": got " << test::fake_hypervisor::describe(t);
    if (!c.termination) {
        EXPECT_EQ(bp.cc_blob_address, BLOB) << c.what;
    }
}

// Reads the stored blob, lets f edit the copy and writes it back. snp_blob has to run first, or f
// edits a blob of unset fields.
void set_blob(std::function<void(boot::cc_blob_sev_info&)> f) {
    auto blob = fake::phys_load<boot::cc_blob_sev_info>(BLOB);
    f(blob);
    fake::phys_store(BLOB, blob);
}

// The rows pin the limits from both sides: a CPUID count of 64 passes and 65 fails, although only
// three entries are filled. Secrets and SVSM fields matter only below VMPL 0, so the row at VMPL 0
// passes with no secrets page and a wrong length. The calling area at CAA + 8 has low bits set and
// fails the 4 KiB alignment.
const blob_case blob_cases[] = {
    {"valid blob under an SVSM", [](sev_fixture&) {}, std::nullopt},
    {"bad magic", [](sev_fixture&) { set_blob([](auto& b) { b.magic = 0x45444d42; }); }, reason{0, 2}},
    {"no CPUID page", [](sev_fixture&) { set_blob([](auto& b) { b.cpuid_phys = 0; }); }, reason{1, 4}},
    {"CPUID page of 4095 bytes", [](sev_fixture&) { set_blob([](auto& b) { b.cpuid_len = 4095; }); }, reason{1, 4}},
    {"CPUID count 0", [](sev_fixture&) { fake::phys_store<uint32_t>(CPUID_PAGE, 0); }, reason{1, 4}},
    {"CPUID count 65", [](sev_fixture&) { fake::phys_store<uint32_t>(CPUID_PAGE, 65); }, reason{1, 4}},
    {"CPUID count 64", [](sev_fixture&) { fake::phys_store<uint32_t>(CPUID_PAGE, 64); }, std::nullopt},
    {"secrets page of 8192 bytes", [](sev_fixture&) { set_blob([](auto& b) { b.secrets_len = 8192; }); }, reason{1, 6}},
    {"no secrets page", [](sev_fixture&) { set_blob([](auto& b) { b.secrets_phys = 0; }); }, reason{1, 6}},
    {"secrets page of 8192 bytes at VMPL 0",
     [](sev_fixture& f) {
         f.hv.at_vmpl0 = true;
         set_blob([](auto& b) {
             b.secrets_len = 8192;
             b.secrets_phys = 0;
         });
     },
     std::nullopt},
    {"no SVSM named", [](sev_fixture&) { fake::phys_store<uint64_t>(SECRETS + boot::SNP_SECRETS_SVSM_SIZE, 0); },
     reason{1, 7}},
    {"SVSM gives VMPL 0",
     [](sev_fixture&) { fake::phys_store<uint8_t>(SECRETS + boot::SNP_SECRETS_SVSM_GUEST_VMPL, 0); }, reason{1, 8}},
    {"calling area not 4 KiB aligned",
     [](sev_fixture&) { fake::phys_store<uint64_t>(SECRETS + boot::SNP_SECRETS_SVSM_CAA, CAA + 8); }, reason{1, 9}},
    {"SVSM without multiple-VMPL support", [](sev_fixture& f) { f.hv.features = boot::GHCB_HV_FT_SNP; }, reason{1, 3}},
};
INSTANTIATE_TEST_SUITE_P(sev, cc_blob, ::testing::ValuesIn(blob_cases));

TEST_F(sev_fixture, blob_sets_up_the_cpuid_copy_and_the_svsm) {
    sev_cpu(SEV_SNP);
    snp_blob();
    // Replaces the three entries from snp_blob. Leaf 0 appears twice, at indexes 0 and 4, to show
    // that the maximum is overwritten by later entries; the last entry shows that an ordinary leaf
    // is copied unchanged.
    cpuid_entries(
        {{0, 0x10}, {0x40000000, 0x40000010}, {0x8000001f, 0x1000f}, {0x80000000, 0x80000021}, {0, 0x16}, {7, 0x5}});
    hv.at_vmpl0 = false;
    boot::snp_cpuid_ext_max = 0x77;  // kept when there is no entry
    EXPECT_EQ(run_setup(&bp), std::nullopt);
    EXPECT_EQ(boot::snp_cpuid_copy.count, 6u);
    EXPECT_EQ(boot::snp_cpuid_std_max, 0x16u) << "the last leaf-0 entry wins";
    EXPECT_EQ(boot::snp_cpuid_hyp_max, 0x40000010u);
    EXPECT_EQ(boot::snp_cpuid_ext_max, 0x80000021u);
    // Expected value 0x1001000f: the reported 0x1000f with bit 28 added by the guest in its copy.
    EXPECT_EQ(boot::snp_cpuid_copy.fn[2].eax, 0x1000fu | 1u << 28) << "SVSM bit in leaf 0x8000001f";
    EXPECT_EQ(boot::snp_cpuid_copy.fn[5].eax, 0x5u);
    EXPECT_EQ(boot::svsm_vmpl, 2u);
    EXPECT_EQ(boot::svsm_caa_phys, CAA);
    // The pointer has to reach the same bytes as the physical address, which in this simulation
    // means the host memory backing CAA.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(boot::svsm_caa_ptr), fake::phys_bytes(CAA, 4096));
    EXPECT_EQ(boot::encryption_mask, uint64_t{1} << C_BIT);

    // At VMPL 0 no SVSM bit is added.
    SetUp();
    // The second pass uses the three-entry table from snp_blob, so leaf 0x8000001f is now at index
    // 1.
    sev_cpu(SEV_SNP);
    snp_blob();
    EXPECT_EQ(run_setup(&bp), std::nullopt);
    EXPECT_EQ(boot::snp_cpuid_copy.fn[1].eax, 0x1000fu);
    EXPECT_EQ(boot::svsm_vmpl, 0u);
}

// Places blobs in different sources and checks which one is used. Firmware is asked first: its row
// pairs the blob with a setup_data record of 0, so only the firmware table can supply the address.
// The firmware rows stand last because SetUp leaves the firmware fields of bp in place for later
// rows.
TEST_F(sev_fixture, blob_search) {
    const efi::efi_guid_t other = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    struct {
        const char* what;
        std::function<void(sev_fixture&)> place;
        uint64_t blob;  // expected cc_blob_address; 0 = none found
    } cases[] = {
        {"setup_data type 7",
         [](sev_fixture& f) {
             f.setup_data_chain({{3, 0}, {7, BLOB}});
         },
         BLOB},
        {"type 7 with 0 ends the search",
         [](sev_fixture& f) {
             f.setup_data_chain({{7, 0}, {7, BLOB}});
         },
         0},
        {"no type 7",
         [](sev_fixture& f) {
             f.setup_data_chain({{3, BLOB}});
         },
         0},
        {"firmware configuration table",
         [other](sev_fixture& f) {
             f.efi_firmware({{other, 0x9000}, {efi::cc_blob_table_guid, BLOB}});
             f.setup_data_chain({{7, 0}});
         },
         BLOB},
        {"firmware table without the blob falls back to setup_data",
         [other](sev_fixture& f) {
             f.efi_firmware({{other, 0x9000}});
             f.setup_data_chain({{7, BLOB}});
         },
         BLOB},
    };
    for (const auto& c : cases) {
        SetUp();
        sev_cpu(SEV_SNP);
        snp_blob();
        // snp_blob has just linked a chain to BLOB. Cutting it leaves place as the only source of
        // a blob, while the blob contents stay in memory.
        bp.hdr.setup_data = 0;
        c.place(*this);
        EXPECT_EQ(run_setup(&bp), std::nullopt) << c.what;
        EXPECT_EQ(bp.cc_blob_address, c.blob) << c.what;
        // Three entries show that the blob was also parsed; zero shows that without a blob the
        // copy stays as SetUp cleared it.
        EXPECT_EQ(boot::snp_cpuid_copy.count, c.blob ? 3u : 0u) << c.what;
    }
}

TEST_F(sev_fixture, firmware_blob_above_4_gib_keeps_the_low_half_of_its_address) {
    constexpr uint64_t HIGH = 0x123456000;
    sev_cpu(SEV_SNP);
    snp_blob();
    fake::phys_region(HIGH, 4096);
    // The copy has to be taken before the next store damages the original. The setup_data chain
    // still points at the damaged one, so success proves that the firmware entry was preferred.
    fake::phys_store(HIGH, fake::phys_load<boot::cc_blob_sev_info>(BLOB));
    fake::phys_store<uint32_t>(BLOB, 0);  // the loader's copy would fail
    efi_firmware({{efi::cc_blob_table_guid, HIGH}});
    EXPECT_EQ(run_setup(&bp), std::nullopt);
    // The field is 32 bits wide, so 0x123456000 is stored as 0x23456000. The blob itself was still
    // read at its full address, as the three copied CPUID entries show.
    EXPECT_EQ(bp.cc_blob_address, static_cast<uint32_t>(HIGH));
    EXPECT_EQ(boot::snp_cpuid_copy.count, 3u);
}

TEST_F(sev_fixture, blob_without_snp_in_the_status_is_fatal) {
    sev_cpu(SEV_ES);
    snp_blob();
    // Called directly, since this error is printed and halts without a termination request, which
    // run_setup would count as a failure.
    EXPECT_THROW(boot::sev_guest_setup(&bp), fake::halted);
    EXPECT_TRUE(fatal_with("SEV-SNP supported indicated by CC blob, but not SEV status MSR.\n"))
        << fake::console_text();
    EXPECT_FALSE(hv.terminated);
}

TEST_F(sev_fixture, blob_with_cpuid_denying_sev_is_fatal) {
    sev_cpu(SEV_SNP);
    snp_blob();
    // The second CPUID test reads the copied table: from the VMPL probe on
    // (which runs between the two tests), CPUID no longer reports SEV.
    fake::set_rmpadjust_handler([](uint64_t, uint64_t, uint64_t) -> uint32_t {
        // Zero is the success result of RMPADJUST, so the probe passes and set-up goes on to the
        // second CPUID test, which is the one that has to fail.
        fake::set_cpuid(0x8000001f, 0, {0, 0, 0, 0});
        return 0;
    });
    EXPECT_THROW(boot::sev_guest_setup(&bp), fake::halted);
    EXPECT_TRUE(fatal_with("SEV-SNP support indicated by CC blob, but not CPUID.\n")) << fake::console_text();
    // The mask is set only after the second CPUID test has passed.
    EXPECT_EQ(boot::encryption_mask, 0u);
}

// --- GHCB exits ---------------------------------------------------------------

TEST_F(sev_fixture, exit_answers_are_classified) {
    // Only the low 32 bits of info1 count, so 0xffffffff00000000 is success. In info2, bits 7:0
    // are the vector, bits 10:8 the type (3 is an exception), bit 11 marks the error code valid,
    // bit 31 marks the whole word valid, and the high half is the error code. So 0x1880000b06 is
    // vector 6 with code 0x18, while 0x188000030d has bit 11 clear and its 0x18 is dropped. Only
    // #GP and #UD are passed on.
    struct {
        const char* what;
        uint64_t info1, info2;
        boot::es_result result;
        uint64_t vector, error_code;
    } cases[] = {
        {"success", 0xffffffff00000000, 0, boot::ES_OK, 0, 0},
        {"#GP, error code not valid", 1, 0x000000188000030d, boot::ES_EXCEPTION, 13, 0},
        {"#GP, error code valid", 1, 0x80000b0d, boot::ES_EXCEPTION, 13, 0},
        {"#UD with error code 0x18", 1, 0x0000001880000b06, boot::ES_EXCEPTION, 6, 0x18},
        {"#PF is not passed on", 1, 0x80000b0e, boot::ES_VMM_ERROR, 0, 0},
        {"not marked valid", 1, 0x00000b0d, boot::ES_VMM_ERROR, 0, 0},
        {"not an exception", 1, 0x80000a0d, boot::ES_VMM_ERROR, 0, 0},
        {"other answer", 2, 0x80000b0d, boot::ES_VMM_ERROR, 0, 0},
    };
    boot::ghcb_protocol_version = 2;
    for (const auto& c : cases) {
        hv.exit_info_1 = c.info1;
        hv.exit_info_2 = c.info2;
        boot::ghcb* g = &boot::boot_ghcb_page;
        boot::ghcb_invalidate(g);
        g->ghcb_usage = 7;
        boot::ghcb_set(g, boot::GHCB_SW_SCRATCH, reinterpret_cast<uintptr_t>(g->shared_buffer));
        // A fresh context per row, so the zeros expected for the rows without an exception also
        // show that nothing was written to it.
        boot::es_em_ctxt ctxt{};
        EXPECT_EQ(boot::ghcb_exit_roundtrip(g, &ctxt, boot::SVM_VMGEXIT_PSC, 0, 0), c.result) << c.what;
        EXPECT_EQ(ctxt.fi.vector, c.vector) << c.what;
        EXPECT_EQ(ctxt.fi.error_code, c.error_code) << c.what;
        EXPECT_EQ(hv.exit_codes.back(), boot::SVM_VMGEXIT_PSC);
        EXPECT_EQ(hv.exit_versions.back(), 2u) << "protocol version in the GHCB";
    }
}

// --- SVSM calls ----------------------------------------------------------------

struct svsm_fixture : sev_fixture {
    boot::svsm_ca* ca = nullptr;
    boot::svsm_call call{};

    void SetUp() override {
        sev_fixture::SetUp();
        // The same bytes are named twice, by host pointer and by physical address, so the caller
        // and the fake SVSM see one calling area.
        ca = reinterpret_cast<boot::svsm_ca*>(mem + (CAA - MEM));
        boot::svsm_caa_ptr = ca;
        boot::svsm_caa_phys = CAA;
        boot::svsm_vmpl = 2;
        boot::ghcb_protocol_version = 2;
        call.caa = ca;
        // The registers are set on every SetUp because looping tests reuse the same call. The
        // values are compared later with what the SVSM received.
        call.rax = 1;
        call.rcx = CAA + 8;
    }
    // Call it after SetUp, which resets active_ghcb to null. The page is cleared because it is a
    // global that earlier tests may have filled.
    void with_ghcb() {
        boot::active_ghcb = &boot::boot_ghcb_page;
        std::memset(&boot::boot_ghcb_page, 0, sizeof boot::boot_ghcb_page);
    }
};

TEST_F(svsm_fixture, busy_and_incomplete_answers_repeat_the_call) {
    for (bool ghcb : {false, true}) {
        SetUp();
        if (ghcb) with_ghcb();
        fake::set_msr(x86::MSR_GHCB, 0xabc000);  // a value the MSR path restores
        // Three answers that ask for a repeat, then success, so exactly four calls are expected.
        hv.svsm_answers = {boot::SVSM_ERR_BUSY, boot::SVSM_ERR_INCOMPLETE, boot::SVSM_ERR_BUSY, 0};
        EXPECT_EQ(boot::svsm_request(&call), 0) << (ghcb ? "GHCB" : "MSR");
        ASSERT_EQ(hv.svsm_inputs.size(), 4u) << (ghcb ? "GHCB" : "MSR");
        // The answer comes back in RAX, so the inputs have to be loaded again for each attempt;
        // the fourth call must still carry the original ones.
        EXPECT_EQ(hv.svsm_inputs[3].rax, 1u);
        EXPECT_EQ(hv.svsm_inputs[3].rcx, CAA + 8);
        EXPECT_EQ(ca->call_pending, 0);
        if (ghcb) {
            EXPECT_EQ(hv.exit_codes, std::vector<uint64_t>(4, boot::SVM_VMGEXIT_SNP_RUN_VMPL));
        } else {
            // The MSR path overwrites the GHCB MSR with its request each time, so the earlier
            // value has to be put back at the end.
            EXPECT_EQ(hv.requests, std::vector<uint64_t>(4, boot::GHCB_MSR_VMPL_REQ));
            EXPECT_EQ(fake::msr(x86::MSR_GHCB), 0xabc000u);
        }
    }
}

TEST_F(svsm_fixture, refused_calls_give_einval) {
    // Each failure is tried on the path where it can occur. 0x80000002 is neither the busy nor the
    // incomplete answer, so it must not be repeated. An exit answer of 1 counts as an exception
    // only if the second word describes a valid one; here it does not, so it is an ordinary
    // refusal.
    struct {
        const char* what;
        bool ghcb;
        std::function<void(test::fake_hypervisor&)> answer;
    } cases[] = {
        {"SVSM error, MSR path", false, [](auto& h) { h.svsm_answers = {0x80000002}; }},
        {"SVSM error, GHCB path", true, [](auto& h) { h.svsm_answers = {0x80000002}; }},
        {"call not taken, MSR path", false, [](auto& h) { h.svsm_takes_call = false; }},
        {"call not taken, GHCB path", true, [](auto& h) { h.svsm_takes_call = false; }},
        {"run-VMPL error", false, [](auto& h) { h.run_vmpl_error = 1; }},
        {"exit refused", true, [](auto& h) { h.svsm_exit_info_1 = 2; }},
        {"exit answered 1 without an exception", true, [](auto& h) { h.svsm_exit_info_1 = 1; }},
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.ghcb) with_ghcb();
        c.answer(hv);
        // -22 is the negated EINVAL. The single recorded input below shows that the SVSM was
        // entered once, even where it did not take the call.
        EXPECT_EQ(boot::svsm_request(&call), -22) << c.what;
        EXPECT_EQ(hv.svsm_inputs.size(), 1u) << c.what << ": no retry";
    }
}

TEST_F(svsm_fixture, hypervisor_exception_on_a_call_is_fatal) {
    with_ghcb();
    hv.svsm_exit_info_1 = 1;
    // A valid #GP, the one difference from the refused case with answer 1. It cannot be delivered
    // in the middle of an SVSM call, so the guest stops instead of returning an error.
    hv.svsm_exit_info_2 = 0x80000b0d;
    EXPECT_THROW((void)boot::svsm_request(&call), fake::halted);
    EXPECT_TRUE(fatal_with("SNP: Hypervisor requested exception\n")) << fake::console_text();
}

// --- GHCB page lifecycle -------------------------------------------------------

TEST_F(sev_fixture, ghcb_page_is_decrypted_registered_and_retired) {
    boot::encryption_mask = uint64_t{1} << C_BIT;
    boot::sev_status = SEV_SNP;
    ghcb_tables();
    // A non-zero fill, so that the later count of 4096 zero bytes proves that set-up cleared the
    // page.
    std::memset(&boot::boot_ghcb_page, 0x5a, sizeof boot::boot_ghcb_page);

    ASSERT_TRUE(boot::setup_ghcb_page());
    EXPECT_EQ(boot::active_ghcb, &boot::boot_ghcb_page);
    EXPECT_EQ(hv.registered_frame, ghcb_page() >> 12);
    EXPECT_EQ(ghcb_pte() & boot::encryption_mask, 0u) << "shared while in use";
    EXPECT_EQ(ghcb_pte() & 1, 1u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&boot::boot_ghcb_page);
    EXPECT_EQ(std::count(bytes, bytes + 4096, 0), 4096);
    // The last byte of the page is inside and the first byte after it is outside.
    EXPECT_TRUE(boot::addr_in_ghcb_page(ghcb_page() + 0xfff));
    EXPECT_FALSE(boot::addr_in_ghcb_page(ghcb_page() + 0x1000));

    // No RDRAND: fatal, the GHCB stays.
    EXPECT_THROW(boot::retire_ghcb_page(), fake::halted);
    EXPECT_TRUE(fatal_with("RDRAND instruction not supported - no trusted source of randomness available\n"))
        << fake::console_text();
    EXPECT_EQ(boot::active_ghcb, &boot::boot_ghcb_page);

    fake::console_reset();
    // The first attempt ran with other CPUID answers, so the feature record is emptied to be built
    // from the leaves below.
    boot::cpu_feature_record = {};
    fake::set_cpuid_leaf(0, {0xd, 0, 0, 0});
    // ECX bit 30 of leaf 1 reports RDRAND. Leaf 0 gives 0xd as the highest leaf, so leaf 1 is
    // within range.
    fake::set_cpuid_leaf(1, {0, 0, 1u << 30, 0});
    boot::retire_ghcb_page();
    EXPECT_EQ(boot::active_ghcb, nullptr);
    EXPECT_EQ(ghcb_pte() & 1, 0u) << "not present once retired";
    EXPECT_NE(ghcb_pte() & boot::encryption_mask, 0u) << "encrypted once retired";
    // The address test goes by the page itself and not by active_ghcb, so an access after
    // retirement can still be recognised.
    EXPECT_TRUE(boot::addr_in_ghcb_page(ghcb_page())) << "still the GHCB page";
    boot::retire_ghcb_page();  // nothing left to retire
    EXPECT_EQ(fake::console_text(), "");
}

TEST_F(sev_fixture, ghcb_registration_must_echo_the_frame) {
    boot::encryption_mask = uint64_t{1} << C_BIT;
    boot::sev_status = SEV_SNP;
    ghcb_tables();
    // The hypervisor answers with a frame number one off from the requested one. The guest may not
    // go on with a page registered elsewhere, and terminates with {1, 0}.
    hv.frame_skew = 1;
    EXPECT_THROW((void)boot::setup_ghcb_page(), fake::halted);
    EXPECT_EQ(hv.terminated, (reason{1, 0}));
}

TEST_F(sev_fixture, ghcb_setup_fails_cleanly_when_the_page_cannot_be_split) {
    boot::encryption_mask = uint64_t{1} << C_BIT;
    boot::sev_status = SEV_ES;
    ghcb_tables();
    // The page is mapped as part of a 2 MiB page, and changing its encryption alone takes a new
    // table of 4 KiB entries. Setting the size to what is already used makes that allocation fail.
    // The empty request list below shows that the failure comes before any contact with the
    // hypervisor.
    boot::pgt_buffer.size = boot::pgt_buffer.used;  // no page for the 4 KiB table
    EXPECT_FALSE(boot::setup_ghcb_page());
    EXPECT_EQ(boot::active_ghcb, nullptr);
    EXPECT_TRUE(hv.requests.empty());
}

// --- Identity-map hook and encryption-bit check ---------------------------------

TEST_F(sev_fixture, encryption_bit_check_switches_tables_and_restores_them) {
    boot::encryption_mask = uint64_t{1} << C_BIT;
    boot::sev_status = SEV;
    fake::set_cr(3, 0x5000);
    fake::set_cr(4, 0xa0);  // PAE | PGE
    // The first RDRAND attempt fails and the second delivers the value, hence the two attempts
    // counted below.
    fake::push_rdrand_failure();
    fake::push_rdrand(0x1122334455667788);
    EXPECT_EQ(boot::verify_encryption_bit(0x9000), 0x9000u);
    EXPECT_EQ(boot::encryption_probe_word, 0x1122334455667788u);
    EXPECT_EQ(fake::rdrand_attempts(), 2u);
    // The order is the point. Clearing PGE (0xa0 to 0x20) first drops global translations, so the
    // probe word is really read through the new tables. The old CR3 is loaded again before CR4
    // gets PGE back.
    const std::vector<fake::reg_write> expected = {{fake::reg_kind::cr, 4, 0x20},
                                                   {fake::reg_kind::cr, 3, 0x9000},
                                                   {fake::reg_kind::cr, 3, 0x5000},
                                                   {fake::reg_kind::cr, 4, 0xa0}};
    EXPECT_EQ(fake::register_writes(), expected);
}

TEST_F(sev_fixture, encryption_bit_mismatch_stops_on_an_unmapped_stack) {
    boot::encryption_mask = uint64_t{1} << C_BIT;
    boot::sev_status = SEV_ES;
    fake::set_cr(3, 0x5000);
    fake::set_cr(4, 0xa0);
    fake::push_rdrand(0x1122334455667788);
    // The tables at 0x9000 map the word with the wrong encryption bit:
    // through them it reads as other bytes.
    fake::set_cr3_load_handler(
        [](uint64_t cr3) { boot::encryption_probe_word = cr3 == 0x9000 ? 0x5a5a0f0f3c3c9696 : 0x1122334455667788; });
    EXPECT_THROW((void)boot::verify_encryption_bit(0x9000), fake::halted);
    EXPECT_EQ(fake::stopped_on_stack(), 0xfffffffffffff000u);
    // The old tables and CR4 are back in force before the stop, so the guest does not halt on
    // tables known to be wrong.
    EXPECT_EQ(fake::cr(3), 0x5000u);
    EXPECT_EQ(fake::cr(4), 0xa0u);
    EXPECT_FALSE(hv.terminated) << "a mismatch sends no termination request";
    EXPECT_TRUE(hv.requests.empty());
    EXPECT_EQ(fake::console_text(), "");
}

TEST_F(sev_fixture, cc_pages_are_mapped_under_snp) {
    // encryption_mask is still 0 here, so the tables carry no encryption bit and the verification
    // after the mapping is skipped. That leaves the mapping as the only effect to observe.
    ghcb_tables();
    boot::sev_status = SEV_SNP;
    boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&bp);
    // Both addresses lie in ranges that the table set-up does not map. Only the blob is declared
    // as memory: its fields have to be read, while the CPUID page needs no more than a mapping.
    constexpr uint64_t FAR_BLOB = 0x80000000, FAR_CPUID = 0xc0000000;
    fake::phys_region(FAR_BLOB, 4096);
    boot::cc_blob_sev_info blob{};
    blob.cpuid_phys = FAR_CPUID;
    blob.cpuid_len = 4096;
    fake::phys_store(FAR_BLOB, blob);
    // Walks the tables for a and returns true only for a 2 MiB page that maps a to itself. For
    // FAR_CPUID + 4095 the base in the entry has to be 0xc0000000. An entry that is not present,
    // or a walk that goes on to 4 KiB entries, gives false.
    auto mapped = [](uint64_t a) {
        uint64_t table = boot::top_table;
        for (unsigned shift : {39u, 30u, 21u}) {
            const uint64_t e = fake::phys_load<uint64_t>(table + ((a >> shift) & 511) * 8);
            if (!(e & 1)) return false;
            if (e & 0x80) return (e & 0x000fffffffe00000) == (a & ~uint64_t{0x1fffff});
            table = e & 0x000ffffffffff000;
        }
        return false;
    };

    bp.cc_blob_address = 0;  // SNP without a blob: nothing is read or mapped
    // New mappings take table pages from the pool, so an unchanged fill level is the sign that
    // none were added.
    const uint64_t used = boot::pgt_buffer.used;
    EXPECT_EQ(boot::map_cc_pages_then_verify(0x7000), 0x7000u);
    EXPECT_EQ(boot::pgt_buffer.used, used);

    bp.cc_blob_address = static_cast<uint32_t>(FAR_BLOB);
    EXPECT_EQ(boot::map_cc_pages_then_verify(0x7000), 0x7000u);
    EXPECT_TRUE(mapped(FAR_BLOB));
    EXPECT_TRUE(mapped(FAR_CPUID + 4095));
    EXPECT_TRUE(fake::register_writes().empty()) << "no encryption mask: no check";
}

TEST_F(sev_fixture, termination_request_encodes_set_and_code) {
    EXPECT_THROW(boot::ghcb_msr_terminate(1, 9), fake::halted);
    // The low 12 bits 0x100 are the termination request, bits 15:12 the reason set and bits 23:16
    // the code: 0x100 + (1 << 12) + (9 << 16) = 0x91100.
    EXPECT_EQ(fake::msr(x86::MSR_GHCB), 0x91100u);
    EXPECT_EQ(hv.terminated, (reason{1, 9}));
}

}  // namespace
