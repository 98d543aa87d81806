// Guest CPUID (SNP table, GHCB, MSR protocol) and the two #VC handlers,
// against a fake hypervisor that answers CPUID, RDTSC(P) and port I/O.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "decompressor/guest/sev.h"
#include "decompressor/guest/sev_operations.h"
#include "decompressor/guest/vc_handler.h"
#include "fake_arch.h"
#include "fake_hypervisor.h"
#include "fake_phys.h"
#include "ghcb_page_tables.h"

namespace {

using reason = std::pair<uint32_t, uint32_t>;

struct regs4 {
    uint32_t eax, ebx, ecx, edx;
    bool operator==(const regs4&) const = default;
};

std::string show(const regs4& r) {
    char b[96];
    std::snprintf(b, sizeof b, "{%#x, %#x, %#x, %#x}", r.eax, r.ebx, r.ecx, r.edx);
    return b;
}

// One IOIO exit as the hypervisor saw it.
struct io_exit {
    uint64_t info, count;
    std::vector<uint8_t> data;  // OUT: what was sent (rax bytes or buffer)
};

// Answers CPUID by (leaf, subleaf) through both the MSR protocol and the
// GHCB, RDTSC(P) with fixed values and IOIO from `in_byte`; records every
// request and the termination. Like the hypervisor it reads only what the
// guest marked valid: each exit must offer exactly its input fields (see
// expect_ghcb_fields), and a reply marks valid only the registers it
// returns. Unknown requests and exits throw test::protocol_error.
struct vc_hypervisor {
    std::map<std::pair<uint32_t, uint32_t>, regs4> cpuid;
    uint64_t cpuid_response_code = boot::GHCB_MSR_CPUID_RESP;
    bool mark_regs_valid = true;     // false: no returned register is marked valid
    std::vector<uint32_t> withheld;  // returned registers not marked valid
    uint64_t exit_answer = 0;        // exit-information word 1 of every reply
    uint64_t tsc = 0x1122334455667788, tsc_aux = 7;
    uint8_t in_byte = 0x5a;   // every byte an IN returns
    uint32_t upper_half = 0;  // put into the upper half of every CPUID and RDTSC(P) register

    std::optional<reason> terminated;
    std::vector<uint64_t> msr_cpuid_requests;
    std::vector<std::pair<uint32_t, uint32_t>> ghcb_cpuid;  // (rax, rcx) asked
    std::vector<uint64_t> ghcb_xcr0;
    std::vector<io_exit> io;

    void install() {
        // The handler keeps a pointer to this object. Tests that need a fresh hypervisor assign
        // over hv in place, which leaves that pointer valid.
        fake::set_vmgexit_handler([this](arch::svsm_regs*) { exit(); });
    }

    regs4 answer(uint32_t leaf, uint32_t sub) const {
        auto it = cpuid.find({leaf, sub});
        return it == cpuid.end() ? regs4{} : it->second;
    }

    void exit() {
        if (terminated) throw test::protocol_error("VMGEXIT after termination");
        // The low 12 bits select the protocol. A GHCB address is page aligned, so code 0 means the
        // MSR holds the address of a GHCB, and other values are MSR-protocol requests.
        const uint64_t v = fake::msr(x86::MSR_GHCB);
        const uint64_t code = v & 0xfff;
        if (code == boot::GHCB_MSR_TERM_REQ) {
            // The reason set is in bits 12 to 15 and the reason code in bits 16 to 23; set 1 with
            // code 5 gives the pair {1, 5}.
            terminated = reason{(v >> 12) & 0xf, (v >> 16) & 0xff};
            return;
        }
        if (code == boot::GHCB_MSR_CPUID_REQ) {
            msr_cpuid_requests.push_back(v);
            // The request carries the leaf in its upper half and a register number in bits 30 and
            // 31, with no room for a subleaf; hence the fixed 0. One request returns one register,
            // so a whole leaf takes four.
            const regs4 a = answer(static_cast<uint32_t>(v >> 32), 0);
            const uint32_t parts[4] = {a.eax, a.ebx, a.ecx, a.edx};
            fake::set_msr(x86::MSR_GHCB, uint64_t{parts[(v >> 30) & 3]} << 32 | cpuid_response_code);
            return;
        }
        if (code != 0) throw test::protocol_error("unexpected GHCB MSR request " + std::to_string(code));
        auto* g = reinterpret_cast<boot::ghcb*>(v);
        const uint64_t exit_code = boot::ghcb_get(g, boot::GHCB_SW_EXIT_CODE);
        const uint64_t info1 = boot::ghcb_get(g, boot::GHCB_SW_EXIT_INFO_1);
        const uint64_t info2 = boot::ghcb_get(g, boot::GHCB_SW_EXIT_INFO_2);
        switch (exit_code) {
            case boot::SVM_EXIT_CPUID:
                test::expect_ghcb_fields(g, exit_code, {boot::GHCB_RAX, boot::GHCB_RCX, boot::GHCB_XCR0});
                break;
            case boot::SVM_EXIT_IOIO:
                // Bit 2 marks a string exit, whose data travels through the buffer that the
                // scratch field points to; a plain IN or OUT uses RAX. IN has to offer RAX as
                // well, although the hypervisor overwrites it.
                test::expect_ghcb_fields(g, exit_code, {info1 & 4 ? boot::GHCB_SW_SCRATCH : boot::GHCB_RAX});
                break;
            case boot::SVM_EXIT_RDTSC:
            case boot::SVM_EXIT_RDTSCP:
            case boot::SVM_VMGEXIT_TERM_REQUEST: test::expect_ghcb_fields(g, exit_code, {}); break;
            default: {
                std::ostringstream text;
                text << "unexpected GHCB exit 0x" << std::hex << exit_code;
                throw test::protocol_error(text.str());
            }
        }
        // The reply: what the guest offered is consumed, the registers
        // returned are marked valid.
        std::memset(g->save.valid_bitmap, 0, sizeof g->save.valid_bitmap);
        // Stores a reply register, with or without its valid bit. A withheld register still holds
        // the right value, so a guest that skips the validity check would carry on with it and
        // fail the test. The upper half is filled in for CPUID and RDTSC(P) but not for IOIO,
        // whose IN reply sets its own upper bytes.
        auto put = [&](uint32_t field, uint64_t value) {
            if (exit_code != boot::SVM_EXIT_IOIO) value |= uint64_t{upper_half} << 32;
            const bool withhold =
                !mark_regs_valid || std::find(withheld.begin(), withheld.end(), field) != withheld.end();
            if (withhold)
                g->save.quad[field / 8] = value;
            else
                boot::ghcb_set(g, field, value);
        };
        switch (exit_code) {
            case boot::SVM_EXIT_CPUID: {
                const auto leaf = static_cast<uint32_t>(boot::ghcb_get(g, boot::GHCB_RAX));
                const auto sub = static_cast<uint32_t>(boot::ghcb_get(g, boot::GHCB_RCX));
                ghcb_cpuid.emplace_back(leaf, sub);
                ghcb_xcr0.push_back(boot::ghcb_get(g, boot::GHCB_XCR0));
                const regs4 a = answer(leaf, sub);
                put(boot::GHCB_RAX, a.eax);
                put(boot::GHCB_RBX, a.ebx);
                put(boot::GHCB_RCX, a.ecx);
                put(boot::GHCB_RDX, a.edx);
                break;
            }
            case boot::SVM_EXIT_RDTSC:
            case boot::SVM_EXIT_RDTSCP:
                put(boot::GHCB_RAX, tsc & 0xffffffff);
                put(boot::GHCB_RDX, tsc >> 32);
                if (exit_code == boot::SVM_EXIT_RDTSCP) put(boot::GHCB_RCX, tsc_aux);
                break;
            case boot::SVM_EXIT_IOIO: {
                const unsigned size = (info1 >> 4) & 1 ? 1 : (info1 >> 5) & 1 ? 2 : 4;
                io_exit e{info1, info2, {}};
                const bool in = info1 & 1;
                if (info1 & 4) {
                    EXPECT_EQ(boot::ghcb_get(g, boot::GHCB_SW_SCRATCH), reinterpret_cast<uintptr_t>(g->shared_buffer));
                    // For a string exit word 2 counts elements, not bytes: 508 doublewords make
                    // 2032 bytes. The result must fit the shared buffer and must not be 0, as a
                    // zero count is to be finished without an exit.
                    const size_t n = info2 * size;
                    EXPECT_NE(n, 0u) << "string exit moving no element";
                    EXPECT_LE(n, sizeof g->shared_buffer);
                    if (in)
                        std::memset(g->shared_buffer, in_byte, n);
                    else
                        e.data.assign(g->shared_buffer, g->shared_buffer + n);
                } else {
                    const uint64_t rax = boot::ghcb_get(g, boot::GHCB_RAX);
                    // OUT records the low bytes of RAX in memory order, as many as the operand
                    // has. IN returns ones above the first byte, so the width the guest copies
                    // shows: AL becomes 0x5a, AX 0xff5a and EAX 0xffffff5a.
                    if (!in)
                        e.data.assign(reinterpret_cast<const uint8_t*>(&rax),
                                      reinterpret_cast<const uint8_t*>(&rax) + size);
                    else
                        put(boot::GHCB_RAX, 0xffffffffffffff00ull | in_byte);
                }
                io.push_back(std::move(e));
                break;
            }
            // In the GHCB form the reason set is in bits 0 to 3 and the code in bits 4 to 11 of
            // word 1. Returning here skips the rest of the reply, since the guest is expected to
            // halt.
            case boot::SVM_VMGEXIT_TERM_REQUEST: terminated = reason{info1 & 0xf, (info1 >> 4) & 0xff}; return;
        }
        // 0 reports success. The tests use 1 for an exception and 2 for an error, both of which
        // must stop the guest even though the registers above were returned as valid.
        boot::ghcb_set(g, boot::GHCB_SW_EXIT_INFO_1, exit_answer);
        boot::ghcb_set(g, boot::GHCB_SW_EXIT_INFO_2, 0);
    }
};

// A test places instruction bytes in code, sets the registers in regs and calls stage1() or
// stage2() with an exit code. The handler decodes at regs.ip, reaches hv through VMGEXIT and
// writes its results back to regs; run() turns a halt into the reason hv recorded.
struct vc_fixture : ::testing::Test {
    vc_hypervisor hv;
    boot::pt_regs regs{};
    alignas(16) uint8_t code[32]{};

    // Several table-driven tests call this again for each case. It reinstalls the handler, refills
    // code and rewinds regs.ip, but leaves the other registers and the settings of hv as they are.
    // Those tests therefore set the registers that matter to them and assign a new vc_hypervisor
    // at the end of a case.
    void SetUp() override {
        fake::reset_arch();
        hv.install();
        boot::snp_cpuid_copy = {};
        boot::snp_cpuid_std_max = boot::snp_cpuid_hyp_max = boot::snp_cpuid_ext_max = 0;
        boot::ghcb_protocol_version = 2;
        boot::sev_status = x86::SEV_STATUS_SEV | x86::SEV_STATUS_ES;
        std::memset(&boot::boot_ghcb_page, 0, sizeof boot::boot_ghcb_page);
        boot::insn_tables_fill();
        // With a GHCB already active the second-stage handler has no need to set one up;
        // first_vc_sets_up_the_ghcb_or_terminates clears this pointer to test that path.
        boot::active_ghcb = &boot::boot_ghcb_page;
        std::memset(code, 0x90, sizeof code);
        regs.ip = reinterpret_cast<uintptr_t>(code);
    }
    void TearDown() override {
        boot::active_ghcb = nullptr;
        boot::snp_cpuid_copy = {};
        boot::encryption_mask = 0;
        fake::reset_phys();
    }

    void instruction(std::initializer_list<uint8_t> bytes) { std::copy(bytes.begin(), bytes.end(), code); }

    // Replaces the whole table. Order matters, because a lookup takes the first entry that
    // matches; xsave_sizes adds a second 0xd.2 entry with other sizes to check that. A count of 0
    // means there is no table.
    void table(std::initializer_list<boot::snp_cpuid_fn> entries) {
        boot::snp_cpuid_copy.count = 0;
        for (const auto& e : entries) boot::snp_cpuid_copy.fn[boot::snp_cpuid_copy.count++] = e;
    }
    // The state mask xcr0_in tells entries of leaf 0xd apart: in xsave_sizes a 0xd.0 entry with
    // mask 3 is used, while one with mask 7 is passed over.
    static boot::snp_cpuid_fn entry(uint32_t fn, uint32_t sub, regs4 r, uint64_t xcr0_in = 1) {
        return {fn, sub, xcr0_in, 0, r.eax, r.ebx, r.ecx, r.edx, 0};
    }

    // Runs a handler; the termination it ended in, if any.
    template <typename F>
    std::optional<reason> run(F f) {
        // The arch fake reports a halt as an exception. A halt alone is not enough: hv must have
        // received a termination request first. hv.terminated is not cleared here, so a test that
        // terminates more than once clears it between runs.
        try {
            f();
        } catch (const fake::halted&) {
            if (!hv.terminated) ADD_FAILURE() << "halted without a termination request";
        }
        return hv.terminated;
    }
    std::optional<reason> stage1(uint64_t exit_code) {
        return run([&] { vc_early_handler(&regs, exit_code); });
    }
    std::optional<reason> stage2(uint64_t exit_code) {
        return run([&] { vc_exception_handler(&regs, exit_code); });
    }
    regs4 out() const {
        return {static_cast<uint32_t>(regs.ax), static_cast<uint32_t>(regs.bx), static_cast<uint32_t>(regs.cx),
                static_cast<uint32_t>(regs.dx)};
    }
};

// Memory below 4 GiB, where the elements of a string instruction with a
// 32-bit address size lie.
struct low_memory {
    explicit low_memory(size_t n) : size(n) {
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("no memory below 4 GiB");
        data = static_cast<uint8_t*>(p);
    }
    ~low_memory() { munmap(data, size); }
    // A copy would unmap the same memory a second time.
    low_memory(const low_memory&) = delete;
    low_memory& operator=(const low_memory&) = delete;
    uint8_t* data;
    size_t size;
};

// Pairs of reason set and reason code. {0, 0} is the general request; {1, 5} is expected where the
// MSR protocol or a table merge fails to get CPUID data from the hypervisor.
constexpr reason general{0, 0};
constexpr reason hypervisor_failed{1, 5};
constexpr uint64_t OSXSAVE = 1u << 18, PKE = 1u << 22;

// --- CPUID through the MSR protocol ---------------------------------------

TEST_F(vc_fixture, msr_protocol_refuses_subleaves_of_indexed_leaves_only) {
    hv.cpuid[{0x80000008, 0}] = {1, 2, 3, 4};
    hv.cpuid[{4, 0}] = {5, 6, 7, 8};
    struct c {
        uint32_t fn, sub;
        int result;
        regs4 answer;
    };
    // The protocol cannot name a subleaf, so a nonzero one is refused with -22 for leaves 4, 0xd
    // and 0x8000001d, before anything is sent. For 0x80000008 and 1 the subleaf is ignored; leaf 1
    // has no entry in hv and yields zeros.
    for (const c& k : {c{4, 1, -22, {}}, c{0x8000001d, 2, -22, {}}, c{0xd, 1, -22, {}}, c{4, 0, 0, {5, 6, 7, 8}},
                       c{0x80000008, 9, 0, {1, 2, 3, 4}}, c{1, 5, 0, {}}}) {
        hv.msr_cpuid_requests.clear();
        boot::cpuid_leaf l{k.fn, k.sub, 0, 0, 0, 0};
        EXPECT_EQ(boot::cpuid_via_msr_protocol(&l), k.result) << std::hex << "leaf " << k.fn << "." << k.sub;
        if (k.result != 0) {
            EXPECT_TRUE(hv.msr_cpuid_requests.empty());
            continue;
        }
        EXPECT_EQ((regs4{l.eax, l.ebx, l.ecx, l.edx}), k.answer) << std::hex << "leaf " << k.fn;
        ASSERT_EQ(hv.msr_cpuid_requests.size(), 4u);
        // One request per register, in the order EAX, EBX, ECX, EDX. For leaf 4 and r = 1 the
        // value is 0x440000004.
        for (uint64_t r = 0; r < 4; ++r) EXPECT_EQ(hv.msr_cpuid_requests[r], uint64_t{k.fn} << 32 | r << 30 | 0x004);
    }
}

TEST_F(vc_fixture, msr_protocol_bad_response_is_an_io_error_and_fatal_for_the_hypervisor_path) {
    hv.cpuid_response_code = 0x006;
    boot::cpuid_leaf l{1, 0, 0, 0, 0, 0};
    EXPECT_EQ(boot::cpuid_via_msr_protocol(&l), -5);
    EXPECT_EQ(hv.msr_cpuid_requests.size(), 1u);
    EXPECT_EQ(run([&] { boot::cpuid_via_hypervisor(nullptr, nullptr, &l); }), hypervisor_failed);
}

// --- CPUID from the SNP table ---------------------------------------------

TEST_F(vc_fixture, snp_table_lookup_and_merge) {
    struct c {
        const char* what;
        uint32_t fn, sub;
        uint32_t ext_max;
        uint64_t cr4;
        regs4 expect;
    };
    // Values that the merge has to fetch. Leaf 1 is asked with the caller's subleaf 5, but leaf
    // 0xb with subleaf 0 although the case asks for 0xb.3; the 9s in its other registers must not
    // show up.
    hv.cpuid[{1, 5}] = {0, 0xab000000, 0, 0};
    hv.cpuid[{0xb, 0}] = {9, 9, 9, 0x42};
    hv.cpuid[{0x8000001e, 0}] = {0x77, 0x1234, 0x5678, 9};
    // The leaf 1 row combines three sources. EBX takes its top byte from the hypervisor (0xab) and
    // the rest from the table; ECX gains bit 27 because CR4.OSXSAVE is set; EDX loses bit 9, which
    // the hypervisor reports as 0, so 0xffff becomes 0xfdff. For 0x8000001e EAX is the
    // hypervisor's, the low bytes of EBX and ECX are too (0x34, 0x78), and EDX stays the table's.
    const std::vector<c> cases = {
        {"ext leaf absent, in range: zeros", 0x80000005, 0, 0x80000008, 0x20, {0, 0, 0, 0}},
        {"ext leaf absent, out of range: zeros", 0x80000005, 0, 0x80000004, 0x20, {0, 0, 0, 0}},
        {"leaf 0xb absent: hypervisor x2APIC id", 0xb, 3, 0x80000008, 0x20, {0, 0, 0, 0x42}},
        {"leaf 7.1 matches ecx_in 1 only", 7, 1, 0x80000008, 0x20, {0x71, 0, 0, 0}},
        {"leaf 7.0 takes PKE into OSPKE", 7, 0, 0x80000008, PKE, {0x70, 0, 0x10, 0}},
        {"leaf 7.0 clears OSPKE without PKE", 7, 0, 0x80000008, 0x20, {0x70, 0, 0, 0}},
        {"leaf 1 ignores subleaf; APIC from hypervisor",
         1,
         5,
         0x80000008,
         OSXSAVE,
         {0x10, 0xab0000ff, 0x08000001, 0xfdff}},
        {"leaf 0x8000001e merges", 0x8000001e, 0, 0x80000008, 0x20, {0x77, 0xaaaa0034, 0xbbbb0078, 0xcc}},
    };
    for (const c& k : cases) {
        table({entry(0, 0, {0xd, 0, 0, 0}), entry(7, 0, {0x70, 0, 0x10, 0}), entry(7, 1, {0x71, 0, 0, 0}),
               entry(1, 3, {0x10, 0x110000ff, 1, 0xffff}), entry(0x8000001e, 0, {1, 0xaaaa00ff, 0xbbbb00ff, 0xcc})});
        boot::snp_cpuid_std_max = 0xd;
        boot::snp_cpuid_ext_max = k.ext_max;
        fake::set_cr(4, k.cr4);
        hv.ghcb_cpuid.clear();
        // The registers start at 1 so that a zero in the result must have been written by the
        // lookup.
        boot::cpuid_leaf l{k.fn, k.sub, 1, 1, 1, 1};
        ASSERT_EQ(boot::cpuid_from_snp_table(&boot::boot_ghcb_page, nullptr, &l), 0) << k.what;
        EXPECT_EQ((regs4{l.eax, l.ebx, l.ecx, l.edx}), k.expect)
            << k.what << ": got " << show({l.eax, l.ebx, l.ecx, l.edx});
    }
    // Leaf 1's APIC bits came from the hypervisor for the same subleaf.
    boot::cpuid_leaf l{1, 5, 0, 0, 0, 0};
    ASSERT_EQ(boot::cpuid_from_snp_table(&boot::boot_ghcb_page, nullptr, &l), 0);
    EXPECT_EQ(hv.ghcb_cpuid.back(), (std::pair<uint32_t, uint32_t>{1, 5}));
}

TEST_F(vc_fixture, snp_table_empty_is_not_supported) {
    boot::cpuid_leaf l{1, 0, 0, 0, 0, 0};
    // -95 tells the caller that there is no table at all, which is not the same as a table that
    // lacks the leaf. Null pointers will do, as the lookup ends before it needs a GHCB.
    EXPECT_EQ(boot::cpuid_from_snp_table(nullptr, nullptr, &l), -95);
}

TEST_F(vc_fixture, xsave_sizes) {
    struct c {
        const char* what;
        uint32_t sub;
        uint64_t xcr0, xss;
        uint32_t table_eax;  // of the 0xd.1 entry
        int result;
        uint32_t ebx;
    };
    // Each size starts at 576 bytes, the 512-byte legacy area plus the 64-byte header. The
    // standard format takes the highest offset plus size: AVX at 576 with 256 bytes gives 832. The
    // compacted format adds up sizes: 576 + 256, plus 16 for component 11 when XSS bit 11 counts.
    // In table_eax bit 1 is XSAVEC and bit 3 is XSAVES, so 0xf has both, 0x2 just XSAVEC and 0x1
    // neither.
    const std::vector<c> cases = {
        {"standard, x87|SSE|AVX", 0, 0x7, 0, 0xf, 0, 832},
        {"standard, component 9 without entry", 0, 0x207, 0, 0xf, -22, 0},
        {"standard, x87 only", 0, 0x1, 0, 0xf, 0, 576},
        {"compacted with XSAVES adds XSS bits", 1, 0x7, 1u << 11, 0xf, 0, 576 + 256 + 16},
        {"compacted without XSAVES ignores XSS", 1, 0x7, 1u << 11, 0x2, 0, 576 + 256},
        {"compacted without XSAVEC or XSAVES", 1, 0x7, 0, 0x1, -22, 0},
    };
    for (const c& k : cases) {
        table({entry(0, 0, {0xd, 0, 0, 0}), entry(0xd, 0, {0, 1, 0, 0}, 3), entry(0xd, 1, {k.table_eax, 2, 0, 0}),
               entry(0xd, 0, {0, 9, 0, 0}, 7),  // passed over: xcr0_in 7
               entry(0xd, 2, {256, 576, 0, 0}), entry(0xd, 11, {16, 0, 0, 0}), entry(0xd, 2, {999, 999, 0, 0})});
        boot::snp_cpuid_std_max = 0xd;
        fake::set_cr(4, 0x20 | OSXSAVE);
        fake::set_xcr0(k.xcr0);
        fake::set_msr(0xda0, k.xss);
        boot::cpuid_leaf l{0xd, k.sub, 0, 0, 0, 0};
        EXPECT_EQ(boot::cpuid_from_snp_table(nullptr, nullptr, &l), k.result) << k.what;
        if (k.result == 0) {
            EXPECT_EQ(l.ebx, k.ebx) << k.what;
        }
    }
}

// --- Stage 1 -----------------------------------------------------------------

TEST_F(vc_fixture, stage1_cpuid_through_the_msr_protocol) {
    hv.cpuid[{0x80000000, 0}] = {0x8000001f, 1, 2, 3};
    instruction({0x0f, 0xa2});
    // Junk above bit 31 in RAX and RCX must not become part of the leaf or subleaf. The results
    // are compared as full 64-bit values, so the ones set in RBX and RDX must be cleared as well.
    regs.ax = 0xffffffff80000000;
    regs.cx = 0xdead00000000;
    regs.bx = regs.dx = ~0ull;
    ASSERT_EQ(stage1(0x72), std::nullopt);
    EXPECT_EQ(regs.ax, 0x8000001fu);
    EXPECT_EQ(regs.bx, 1u);
    EXPECT_EQ(regs.cx, 2u);
    EXPECT_EQ(regs.dx, 3u);
    EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code) + 2);
}

TEST_F(vc_fixture, stage1_terminates) {
    struct c {
        const char* what;
        uint8_t second_byte;
        uint64_t exit_code;
        uint32_t leaf, sub;
    };
    // One below 0x8000001f, the smallest maximum the handler accepts. The next line sets bit 0
    // without the SEV bit, which is bit 1. The last two cases thus terminate because of the
    // answers, not because of a failed request.
    hv.cpuid[{0x80000000, 0}] = {0x8000001e, 0, 0, 0};
    hv.cpuid[{0x8000001f, 0}] = {0x1, 0, 0, 0};
    for (const c& k :
         {c{"RDTSC bytes with the CPUID exit", 0x31, 0x72, 1, 0},
          c{"CPUID bytes with the RDTSC exit", 0xa2, 0x6e, 1, 0}, c{"indexed subleaf", 0xa2, 0x72, 4, 1},
          c{"max extended leaf too low", 0xa2, 0x72, 0x80000000, 0}, c{"SEV bit clear", 0xa2, 0x72, 0x8000001f, 0}}) {
        hv.terminated.reset();
        regs.ip = reinterpret_cast<uintptr_t>(code);
        instruction({0x0f, k.second_byte});
        regs.ax = k.leaf;
        regs.cx = k.sub;
        EXPECT_EQ(stage1(k.exit_code), general) << k.what;
        EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code)) << k.what;
    }
}

TEST_F(vc_fixture, stage1_uses_the_snp_table_when_copied) {
    // Leaf 0x8000001f answers 3, so the SEV bit is set and the handler goes on. hv has no entry
    // for the leaf, so the value must come from the table.
    table({entry(0x80000000, 0, {0x80000021, 0, 0, 0}), entry(0x8000001f, 0, {0x3, 0, 0, 0})});
    boot::snp_cpuid_ext_max = 0x80000021;
    instruction({0x0f, 0xa2});
    regs.ax = 0x8000001f;
    ASSERT_EQ(stage1(0x72), std::nullopt);
    EXPECT_EQ(regs.ax, 3u);
    EXPECT_TRUE(hv.msr_cpuid_requests.empty());
}

// --- Stage 2: RDTSC, RDTSCP, CPUID ------------------------------------------

TEST_F(vc_fixture, stage2_rdtsc_and_rdtscp) {
    instruction({0x0f, 0x31});
    ASSERT_EQ(stage2(0x6e), std::nullopt);
    EXPECT_EQ(regs.ax, 0x55667788u);
    EXPECT_EQ(regs.dx, 0x11223344u);
    EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code) + 2);

    regs.ip = reinterpret_cast<uintptr_t>(code);
    instruction({0x0f, 0x01, 0xf9});
    ASSERT_EQ(stage2(0x87), std::nullopt);
    EXPECT_EQ(regs.cx, 7u);
    EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code) + 3);
}

TEST_F(vc_fixture, stage2_terminates) {
    struct c {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t exit_code;
        bool valid = true;
        uint64_t answer = 0;
        std::vector<uint32_t> withheld = {};
    };
    // Most rows fall into three groups: the bytes at RIP do not match the exit code; the reply
    // lacks a valid bit or reports an error; or the bytes hold the expected opcode behind a prefix
    // or signature that makes them something else. In the last group, skipping a REX2 prefix or a
    // UD2 with its signature would find an IN or RDTSC that the CPU did not execute there.
    const std::vector<c> cases = {
        {"exception intercept", {0x0f, 0x31}, 0x4e},
        {"unknown exit", {0x0f, 0x31}, 0x7c},
        {"RDTSC exit on CPUID", {0x0f, 0xa2}, 0x6e},
        {"RDTSCP exit on RDTSC", {0x0f, 0x31}, 0x87},
        {"RDTSCP exit on other 0f 01", {0x0f, 0x01, 0xf8}, 0x87},
        {"IOIO exit on NOP", {0x90}, 0x7b},
        {"RDTSC reply without valid bits", {0x0f, 0x31}, 0x6e, false},
        {"CPUID reply without valid bits", {0x0f, 0xa2}, 0x72, false},
        {"IN reply without valid rax", {0xec}, 0x7b, false},
        {"RDTSCP reply without valid rcx", {0x0f, 0x01, 0xf9}, 0x87, true, 0, {boot::GHCB_RCX}},
        {"RDTSC reply without valid rdx", {0x0f, 0x31}, 0x6e, true, 0, {boot::GHCB_RDX}},
        {"CPUID reply without valid rbx", {0x0f, 0xa2}, 0x72, true, 0, {boot::GHCB_RBX}},
        {"hypervisor error", {0x0f, 0x31}, 0x6e, true, 2},
        {"hypervisor exception", {0x0f, 0xa2}, 0x72, true, 1},
        {"undecodable",
         {0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f},
         0x72},
        {"IN with a REX2 prefix", {0xd5, 0x00, 0xec}, 0x7b},
        {"REX2 map-1 opcode 0xec (PMINSW, not IN)", {0xd5, 0x80, 0xec, 0xc0}, 0x7b},
        {"UD2 with an emulation signature before IN", {0x0f, 0x0b, 'k', 'v', 'm', 0xec}, 0x7b},
        {"UD2 with an emulation signature before RDTSC", {0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0x31}, 0x6e},
    };
    for (const c& k : cases) {
        SetUp();
        hv.mark_regs_valid = k.valid;
        hv.withheld = k.withheld;
        hv.exit_answer = k.answer;
        std::copy(k.bytes.begin(), k.bytes.end(), code);
        EXPECT_EQ(stage2(k.exit_code), general) << k.what;
        EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code)) << k.what;
        // No row sets RAX, so it is still 0 from the fixture unless a handler stored a result
        // before it gave up.
        EXPECT_EQ(regs.ax, 0u) << k.what;
        hv = vc_hypervisor{};
    }
}

// The first #VC after the exception set-up finds no GHCB: it sets the boot
// page up (decrypted in the identity tables) and emulates through it. A
// set-up that fails terminates with (0, 0) before any exit.
TEST_F(vc_fixture, first_vc_sets_up_the_ghcb_or_terminates) {
    for (const bool tables_full : {false, true}) {
        regs = {};
        SetUp();
        const char* what = tables_full ? "no page to split the GHCB's 2 MiB page" : "set-up succeeds";
        boot::active_ghcb = nullptr;
        boot::encryption_mask = uint64_t{1} << 47;
        test::ghcb_page_tables();
        // Marking the page-table buffer as full leaves nothing to split the 2 MiB page with, so
        // the GHCB page cannot get an entry of its own and the set-up fails.
        if (tables_full) boot::pgt_buffer.size = boot::pgt_buffer.used;
        instruction({0x0f, 0x31});
        const auto t = stage2(0x6e);
        if (tables_full) {
            EXPECT_EQ(t, general) << what;
            EXPECT_EQ(boot::active_ghcb, nullptr) << what;
            EXPECT_EQ(regs.ax, 0u) << what << ": emulated without a GHCB";
            EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code)) << what;
        } else {
            EXPECT_EQ(t, std::nullopt) << what;
            EXPECT_EQ(boot::active_ghcb, &boot::boot_ghcb_page) << what;
            EXPECT_EQ(test::ghcb_pte() & boot::encryption_mask, 0u) << what << ": GHCB page still encrypted";
            EXPECT_EQ(regs.ax, 0x55667788u) << what;
            EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code) + 2) << what;
        }
        TearDown();
        hv = vc_hypervisor{};
    }
}

// The registers RDTSC, RDTSCP and CPUID write are 32-bit ones: whatever the
// hypervisor leaves in the upper halves, they come out zero-extended.
TEST_F(vc_fixture, stage2_results_are_zero_extended) {
    struct c {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t exit_code;
        uint64_t ax, bx, cx, dx;  // after
    };
    hv.cpuid[{0x1, 0}] = {0x10, 0x20, 0x30, 0x40};
    const std::vector<c> cases = {
        {"RDTSC", {0x0f, 0x31}, 0x6e, 0x55667788, ~0ull, ~0ull, 0x11223344},
        {"RDTSCP", {0x0f, 0x01, 0xf9}, 0x87, 0x55667788, ~0ull, 7, 0x11223344},
        {"CPUID without a table", {0x0f, 0xa2}, 0x72, 0x10, 0x20, 0x30, 0x40},
    };
    for (const c& k : cases) {
        SetUp();
        hv.cpuid[{0x1, 0}] = {0x10, 0x20, 0x30, 0x40};
        hv.upper_half = 0xdeadbeef;
        std::copy(k.bytes.begin(), k.bytes.end(), code);
        regs.ax = 1;
        regs.bx = regs.dx = ~0ull;
        regs.cx = 0;
        // For CPUID RCX is an input and must be subleaf 0. For the others it starts as all ones,
        // which RDTSC has to leave alone and RDTSCP has to replace by 7.
        if (k.exit_code != 0x72) regs.cx = ~0ull;
        ASSERT_EQ(stage2(k.exit_code), std::nullopt) << k.what;
        EXPECT_EQ(regs.ax, k.ax) << k.what << std::hex << ": RAX 0x" << regs.ax;
        EXPECT_EQ(regs.bx, k.bx) << k.what << std::hex << ": RBX 0x" << regs.bx;
        EXPECT_EQ(regs.cx, k.cx) << k.what << std::hex << ": RCX 0x" << regs.cx;
        EXPECT_EQ(regs.dx, k.dx) << k.what << std::hex << ": RDX 0x" << regs.dx;
        hv = vc_hypervisor{};
    }
}

TEST_F(vc_fixture, stage2_cpuid_from_table_or_hypervisor) {
    instruction({0x0f, 0xa2});
    hv.cpuid[{7, 1}] = {0xfeed, 1, 2, 3};
    regs.ax = 0x7;
    regs.cx = 0x1;
    fake::set_cr(4, 0x20 | OSXSAVE);
    fake::set_xcr0(0x7);
    ASSERT_EQ(stage2(0x72), std::nullopt);  // no table: the exit itself
    EXPECT_EQ(out(), (regs4{0xfeed, 1, 2, 3}));
    EXPECT_EQ(hv.ghcb_xcr0, std::vector<uint64_t>{7});

    // Component 9 lies at offset 0x800 with 8 bytes, so the standard size is 0x808.
    table({entry(0, 0, {0xd, 0, 0, 0}), entry(0xd, 0, {0, 0, 0, 0}, 3), entry(0xd, 9, {8, 0x800, 0, 0})});
    boot::snp_cpuid_std_max = 0xd;
    regs.ip = reinterpret_cast<uintptr_t>(code);
    regs.ax = 0xd;
    regs.cx = 0;
    fake::set_xcr0(0x203);  // component 9 has an entry; 0 and 1 need none
    ASSERT_EQ(stage2(0x72), std::nullopt);
    EXPECT_EQ(regs.bx, 0x808u);
    // Still the one request from the first part: with a table, leaf 0xd was answered without an
    // exit.
    EXPECT_EQ(hv.ghcb_cpuid.size(), 1u);

    table({entry(0, 0, {0xd, 0, 0, 0}), entry(0xd, 0, {0, 0, 0, 0}, 3)});
    regs.ip = reinterpret_cast<uintptr_t>(code);
    regs.ax = 0xd;
    regs.cx = 0;
    EXPECT_EQ(stage2(0x72), general);  // XSAVE size fails: -22
}

TEST_F(vc_fixture, stage2_merge_failure_terminates_as_hypervisor_failure) {
    // Leaf 0xb is in range but absent, so its x2APIC id has to come from the hypervisor. That
    // reply has no valid bits, and the failure in the middle of a table lookup is reported as {1,
    // 5}, not as the {0, 0} of a plain CPUID exit.
    table({entry(0, 0, {0xb, 0, 0, 0})});
    boot::snp_cpuid_std_max = 0xb;
    hv.mark_regs_valid = false;
    instruction({0x0f, 0xa2});
    regs.ax = 0xb;
    EXPECT_EQ(stage2(0x72), hypervisor_failed);
}

// --- Stage 2: port I/O --------------------------------------------------------

TEST_F(vc_fixture, stage2_port_io_exit_information) {
    struct c {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t info;
        uint64_t ax_after;
        std::vector<uint8_t> sent;
    };
    const uint64_t dx = 0x3f8;
    // The information word has the port from bit 16, 0x200 or 0x100 for a 64-bit or 32-bit address
    // size, 0x10, 0x20 or 0x40 for 1, 2 or 4 bytes, 0x8 for REP and 0x1 for IN. IN AL, DX is
    // therefore 0x200 | 0x10 | 0x1 = 0x211. As with ordinary register writes, AL and AX keep the
    // rest of RAX while EAX clears the upper half.
    const std::vector<c> cases = {
        {"IN AL, DX keeps the rest of RAX", {0xec}, 0x3f8 << 16 | 0x211, 0xa1a2a3a4a5a6a75a, {}},
        {"IN EAX, imm zero-extends", {0xe5, 0x71}, 0x71 << 16 | 0x241, 0xffffff5a, {}},
        {"IN AX, DX keeps the rest of RAX", {0x66, 0xed}, 0x3f8 << 16 | 0x221, 0xa1a2a3a4a5a6ff5a, {}},
        {"OUT DX, AL", {0xee}, 0x3f8 << 16 | 0x210, 0xa1a2a3a4a5a6a7a8, {0xa8}},
        {"OUT imm, AX", {0x66, 0xe7, 0x80}, 0x80 << 16 | 0x220, 0xa1a2a3a4a5a6a7a8, {0xa8, 0xa7}},
        {"OUT DX, EAX with address-size prefix",
         {0x67, 0xef},
         0x3f8 << 16 | 0x140,
         0xa1a2a3a4a5a6a7a8,
         {0xa8, 0xa7, 0xa6, 0xa5}},
        {"REP OUT DX, AL passes REP on", {0xf3, 0xee}, 0x3f8 << 16 | 0x218, 0xa1a2a3a4a5a6a7a8, {0xa8}},
    };
    for (const c& k : cases) {
        SetUp();
        std::copy(k.bytes.begin(), k.bytes.end(), code);
        regs.ax = 0xa1a2a3a4a5a6a7a8;
        regs.dx = 0xffff0000 | dx;
        // REP does not repeat a plain OUT, so a count of 3 must come out unchanged and cause a
        // single exit.
        regs.cx = 3;
        ASSERT_EQ(stage2(0x7b), std::nullopt) << k.what;
        ASSERT_EQ(hv.io.size(), 1u) << k.what;
        EXPECT_EQ(hv.io[0].info, k.info) << k.what << std::hex << ": got 0x" << hv.io[0].info;
        EXPECT_EQ(hv.io[0].count, 0u) << k.what;
        EXPECT_EQ(hv.io[0].data, k.sent) << k.what;
        EXPECT_EQ(regs.ax, k.ax_after) << k.what;
        EXPECT_EQ(regs.cx, 3u) << k.what;
        EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code) + k.bytes.size()) << k.what;
        hv = vc_hypervisor{};
    }
}

TEST_F(vc_fixture, rep_outsb_runs_in_batches_of_the_shared_buffer) {
    std::vector<uint8_t> src(5000);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
    instruction({0xf3, 0x6e});
    const uint64_t start = reinterpret_cast<uintptr_t>(src.data());
    regs.si = start;
    regs.cx = 5000;
    regs.dx = 0x80;
    std::vector<uint64_t> counts;
    // Each #VC moves one batch. While elements remain, RIP stays on the instruction, so that it
    // faults again with the updated RSI and RCX: 5000 = 2032 + 2032 + 936.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(stage2(0x7b), std::nullopt);
        EXPECT_EQ(regs.ip == reinterpret_cast<uintptr_t>(code), round < 2) << "round " << round;
    }
    ASSERT_EQ(hv.io.size(), 3u);
    std::vector<uint8_t> sent;
    for (const io_exit& e : hv.io) {
        counts.push_back(e.count);
        EXPECT_EQ(e.info, 0x80u << 16 | 0xc00 | 0x200 | 0x10 | 0x8 | 0x4);
        sent.insert(sent.end(), e.data.begin(), e.data.end());
    }
    EXPECT_EQ(counts, (std::vector<uint64_t>{2032, 2032, 936}));
    EXPECT_EQ(sent, src);
    EXPECT_EQ(regs.cx, 0u);
    EXPECT_EQ(regs.si, start + 5000);
    EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code) + 2);
}

// The count is the whole count register: RCX of 2^32 or more moves full
// buffers and counts down all 64 bits; with a 32-bit address size it is
// ECX, whose reaching 0 ends the instruction whatever RCX's upper half holds.
TEST_F(vc_fixture, rep_string_counts_use_the_whole_count_register) {
    struct c {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t rcx;
        std::vector<uint64_t> counts;  // elements of each exit, one #VC each
        uint64_t rcx_after;
        bool complete;
    };
    // The rows tell the two count widths apart. Taken as ECX, RCX 2^32 would move nothing and 2^32
    // + 5 just 5 bytes. In the last rows the prefix makes ECX the count, so the instruction is
    // done at ECX 0 although RCX still holds 2^32 or 7 * 2^32. Words halve the batch to 1016
    // elements.
    const std::vector<c> cases = {
        {"RCX 2^32", {0xf3, 0x6e}, uint64_t{1} << 32, {2032, 2032}, (uint64_t{1} << 32) - 4064, false},
        {"RCX 2^32 + 5", {0xf3, 0x6e}, (uint64_t{1} << 32) + 5, {2032, 2032}, (uint64_t{1} << 32) + 5 - 4064, false},
        {"RCX 2^40, words", {0x66, 0xf3, 0x6f}, uint64_t{1} << 40, {1016}, (uint64_t{1} << 40) - 1016, false},
        {"32-bit address size: ECX 5 of RCX 2^32 + 5",
         {0x67, 0xf3, 0x6e},
         (uint64_t{1} << 32) + 5,
         {5},
         uint64_t{1} << 32,
         true},
        {"32-bit address size: ECX 2032 of RCX 7 * 2^32 + 2032",
         {0x67, 0xf3, 0x6e},
         (uint64_t{7} << 32) + 2032,
         {2032},
         uint64_t{7} << 32,
         true},
    };
    // Below 4 GiB, where a 32-bit address size reaches.
    low_memory src(2 * 2032);
    std::memset(src.data, 0x3c, 2 * 2032);
    for (const c& k : cases) {
        SetUp();
        std::copy(k.bytes.begin(), k.bytes.end(), code);
        regs.si = reinterpret_cast<uintptr_t>(src.data);
        regs.cx = k.rcx;
        regs.dx = 0x80;
        for (size_t i = 0; i < k.counts.size(); ++i) ASSERT_EQ(stage2(0x7b), std::nullopt) << k.what;
        ASSERT_EQ(hv.io.size(), k.counts.size()) << k.what;
        for (size_t i = 0; i < k.counts.size(); ++i) EXPECT_EQ(hv.io[i].count, k.counts[i]) << k.what << ", exit " << i;
        EXPECT_EQ(regs.cx, k.rcx_after) << k.what << std::hex << ": RCX 0x" << regs.cx;
        EXPECT_EQ(regs.ip != reinterpret_cast<uintptr_t>(code), k.complete) << k.what;
        hv = vc_hypervisor{};
    }
}

// A count register of 0 (RCX, or ECX with a 32-bit address size) moves
// nothing: no exit, and the instruction is done.
TEST_F(vc_fixture, rep_string_with_a_zero_count_moves_nothing) {
    struct c {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t rcx;
    };
    const std::vector<c> cases = {
        {"REP OUTSB, RCX 0", {0xf3, 0x6e}, 0},
        {"REP INSD, RCX 0", {0xf3, 0x6d}, 0},
        {"REP OUTSW, ECX 0 of RCX 2^32", {0x67, 0x66, 0xf3, 0x6f}, uint64_t{1} << 32},
    };
    uint8_t buffer[8] = {};
    for (const c& k : cases) {
        SetUp();
        std::copy(k.bytes.begin(), k.bytes.end(), code);
        regs.si = regs.di = reinterpret_cast<uintptr_t>(buffer);
        regs.cx = k.rcx;
        ASSERT_EQ(stage2(0x7b), std::nullopt) << k.what;
        EXPECT_TRUE(hv.io.empty()) << k.what;
        // Must be unchanged as a whole: with RCX 2^32 the count ECX is 0, and the upper half is
        // not cleared either.
        EXPECT_EQ(regs.cx, k.rcx) << k.what;
        EXPECT_EQ(regs.si, reinterpret_cast<uintptr_t>(buffer)) << k.what;
        EXPECT_EQ(regs.di, reinterpret_cast<uintptr_t>(buffer)) << k.what;
        EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code) + k.bytes.size()) << k.what;
        hv = vc_hypervisor{};
    }
}

// With a 32-bit address size (0x67) the elements are at ESI and EDI: the
// upper halves of RSI and RDI name nothing and stay as they are.
TEST_F(vc_fixture, string_io_with_a_32_bit_address_size_uses_esi_and_edi) {
    low_memory low(4096);
    uint8_t* mem = low.data;
    const uint64_t at = reinterpret_cast<uintptr_t>(mem) + 0x100;
    // Lies above bit 31, so it changes the address if a handler uses the full register, and it
    // must survive in RSI and RDI.
    const uint64_t junk = uint64_t{0x7e57} << 32;
    for (int i = 0; i < 4; ++i) mem[0x100 + i] = static_cast<uint8_t>(0xc0 + i);

    instruction({0x67, 0xf3, 0x6e});  // REP OUTSB
    regs.si = junk | at;
    regs.cx = 3;
    regs.dx = 0x80;
    ASSERT_EQ(stage2(0x7b), std::nullopt);
    ASSERT_EQ(hv.io.size(), 1u);
    EXPECT_EQ(hv.io[0].data, (std::vector<uint8_t>{0xc0, 0xc1, 0xc2}));
    EXPECT_EQ(regs.si, junk | (at + 3));

    // Rewinds RIP and refills code but keeps the registers: RCX is 0 from the REP before and RDX
    // still 0x80. Without REP, INSB moves one element whatever RCX holds.
    SetUp();
    instruction({0x67, 0x6c});  // INSB
    regs.di = junk | at;
    ASSERT_EQ(stage2(0x7b), std::nullopt);
    EXPECT_EQ(mem[0x100], 0x5a);
    EXPECT_EQ(mem[0x101], 0xc1);
    EXPECT_EQ(regs.di, junk | (at + 1));
}

TEST_F(vc_fixture, rep_insd_walks_down_with_the_direction_flag) {
    std::vector<uint32_t> dst(602, 0);
    instruction({0xf3, 0x6d});
    // Starts at element 600 and leaves one element free at each end, 0 and 601, to show a write
    // out of range. 600 elements of 4 bytes move RDI down by 2400.
    const uint64_t start = reinterpret_cast<uintptr_t>(&dst[600]);
    regs.di = start;
    regs.cx = 600;
    // Bit 10 is the direction flag; bit 1 reads as 1 in any RFLAGS value.
    regs.flags = 0x2 | 1u << 10;
    ASSERT_EQ(stage2(0x7b), std::nullopt);
    EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code));
    ASSERT_EQ(stage2(0x7b), std::nullopt);
    EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code) + 2);
    ASSERT_EQ(hv.io.size(), 2u);
    EXPECT_EQ(hv.io[0].count, 508u);
    EXPECT_EQ(hv.io[1].count, 92u);
    EXPECT_EQ(hv.io[0].info & 0xffff, 0x200u | 0x40 | 0x8 | 0x4 | 0x1);
    EXPECT_EQ(regs.di, start - 2400);
    EXPECT_EQ(regs.cx, 0u);
    // Elements 600 down to 1 written; 0 and 601 untouched.
    EXPECT_EQ(dst[0], 0u);
    EXPECT_EQ(dst[601], 0u);
    for (size_t i = 1; i <= 600; ++i) ASSERT_EQ(dst[i], 0x5a5a5a5au) << "element " << i;
}

TEST_F(vc_fixture, outsw_without_rep_sends_one_element) {
    const uint16_t src[2] = {0xbeef, 0x1234};
    instruction({0x66, 0x6f});
    regs.si = reinterpret_cast<uintptr_t>(src);
    // Without REP the count register plays no part: one element is sent and RCX stays 7.
    regs.cx = 7;
    ASSERT_EQ(stage2(0x7b), std::nullopt);
    ASSERT_EQ(hv.io.size(), 1u);
    EXPECT_EQ(hv.io[0].count, 1u);
    EXPECT_EQ(hv.io[0].data, (std::vector<uint8_t>{0xef, 0xbe}));
    EXPECT_EQ(regs.si, reinterpret_cast<uintptr_t>(src) + 2);
    EXPECT_EQ(regs.cx, 7u);
    EXPECT_EQ(regs.ip, reinterpret_cast<uintptr_t>(code) + 2);
}

}  // namespace
