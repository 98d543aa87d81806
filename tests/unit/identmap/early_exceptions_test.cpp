/*
 * Checks the early interrupt table and its fault handling against fake control registers, a fake
 * console and page tables in fake physical memory. The gate tests load each stage and inspect the
 * table itself. The handler tests put a fault address in CR2 and call the page-fault handler
 * directly, expecting either a new identity mapping or a report that ends in fake::halted. The
 * stub tests enter the real assembly stubs and compare registers before and after. The table,
 * sev_status, top_table and the page pool are globals, so the fixture resets them before each
 * test.
 */
#include "decompressor/early_exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "decompressor/guest/sev.h"
#include "identmap_fixture.h"

namespace {

using namespace test;

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return text;
}

// The handler address is split over three fields; widening before the shifts keeps the upper bits.
// For 0x1234567 the low field holds 0x4567 and the middle one 0x123.
uint64_t gate_handler(const boot::gate_struct& g) {
    return g.offset_low | uint64_t{g.offset_middle} << 16 | uint64_t{g.offset_high} << 32;
}

struct exceptions_fixture : identmap_fixture {
    void SetUp() override {
        identmap_fixture::SetUp();
        std::memset(boot::boot_idt, 0, sizeof boot::boot_idt);
        // The limit is the offset of the last byte, so it is one less than the size. Address 0
        // means that expect_gates finds the right one only if the load code filled it in.
        boot::boot_idt_descriptor = {sizeof boot::boot_idt - 1, 0};
        boot::sev_status = 0;
    }
    void TearDown() override {
        boot::sev_status = 0;
        identmap_fixture::TearDown();
    }

    // Every gate: present ones as wanted (handler, selector 0x10, a 64-bit
    // trap gate), all others zero; the table loaded with its 0x1ff limit.
    static void expect_gates(const std::map<unsigned, uint64_t>& present, const char* stage) {
        for (unsigned v = 0; v < boot::BOOT_IDT_ENTRIES; ++v) {
            const boot::gate_struct& g = boot::boot_idt[v];
            const auto it = present.find(v);
            if (it == present.end()) {
                // OR-ing the fields lets one comparison prove that they are all zero.
                EXPECT_EQ(gate_handler(g) | g.segment | g.bits | g.reserved, 0u) << stage << ": vector " << v;
                continue;
            }
            EXPECT_EQ(gate_handler(g), it->second) << stage << ": vector " << v;
            EXPECT_EQ(g.segment, 0x10) << stage << ": vector " << v;
            EXPECT_EQ(g.bits, 0x8f00) << stage << ": vector " << v;
            EXPECT_EQ(g.reserved, 0u) << stage << ": vector " << v;
        }
        EXPECT_EQ(fake::idt().size, 0x1ff) << stage;
        EXPECT_EQ(fake::idt().address, reinterpret_cast<uint64_t>(boot::boot_idt)) << stage;
    }
};

uint64_t addr(void (*f)()) { return reinterpret_cast<uint64_t>(f); }

TEST_F(exceptions_fixture, stages_fill_their_gates) {
    boot::idt_stage1_load();
    expect_gates({{29, addr(vc_early_entry_stub)}}, "stage 1");
    boot::idt_stage2_load();
    // Handler 0 for vector 29 is not the same as leaving it out of the map: the gate must still
    // carry its selector and type bits, with the stage 1 handler gone.
    expect_gates({{2, addr(nmi_entry_stub)}, {14, addr(page_fault_entry_stub)}, {29, 0}}, "stage 2");
    boot::sev_status = 0x3;  // SEV and SEV-ES
    boot::idt_stage2_load();
    expect_gates({{2, addr(nmi_entry_stub)}, {14, addr(page_fault_entry_stub)}, {29, addr(vc_entry_stub)}},
                 "stage 2, SEV-ES");
}

// A plain not-present supervisor fault maps its 2 MiB page and returns.
TEST_F(exceptions_fixture, not_present_faults_map_their_page) {
    fresh_tables();
    // The low bits 0x18 are CR3 flags; the handler must still recognise top_table as the live
    // table.
    fake::set_cr(3, boot::top_table | 0x18);
    boot::pt_regs regs{};
    for (const uint64_t error : {0x0, 0x2, 0x10}) {  // read, write, instruction fetch
        // Gives each error code its own unmapped page: 0x180001234, 0x182001234 and 0x190001234.
        const uint64_t address = 0x180000000 + error * 0x1000000 + 0x1234;
        fake::set_cr(2, address);
        boot_page_fault_handler(&regs, error);
        EXPECT_TRUE(identity(boot::top_table, address)) << "error " << hex(error);
        // The last byte of the 2 MiB page must be mapped and the byte after it not, so exactly one
        // page was added.
        EXPECT_TRUE(identity(boot::top_table, (address & ~(boot::SZ_2M - 1)) + boot::SZ_2M - 1));
        EXPECT_FALSE(lookup(boot::top_table, (address & ~(boot::SZ_2M - 1)) + boot::SZ_2M));
    }
    const uint64_t taken = pages_taken();
    boot_page_fault_handler(&regs, 0);  // again inside the last one: nothing new
    EXPECT_EQ(pages_taken(), taken);
    EXPECT_EQ(fake::console_text(), "");
}

struct fault_case {
    const char* what;
    uint64_t error;
    bool ghcb;
    const char* message;
    bool live_tables = true;  // CR3 holds top_table
    bool unset = false;       // top_table not set up yet
};

// The fixture already brings in ::testing::Test, so only the parameter interface is added here.
class fault_reports : public exceptions_fixture, public ::testing::WithParamInterface<fault_case> {};

TEST_P(fault_reports, stop_with_the_report) {
    const fault_case& c = GetParam();
    // Must come before the lines below: it sets top_table, which the unset case then clears, and
    // takes the one pool page counted at the end.
    fresh_tables();
    fake::set_cr(3, c.live_tables ? boot::top_table : 0x8000000);
    if (c.unset) boot::top_table = 0;
    // A GHCB case faults inside the boot GHCB page.
    const uint64_t address = c.ghcb ? reinterpret_cast<uintptr_t>(&boot::boot_ghcb_page) + 0xabc : 0x0000123456789abc;
    fake::set_cr(2, address);
    boot::pt_regs regs{};
    // Placed relative to the image start, so the report must subtract that start to print 0x4321.
    regs.ip = fake::boot_image().image.start + 0x4321;
    EXPECT_THROW(boot_page_fault_handler(&regs, c.error), fake::halted) << c.what;
    char code[17];
    std::snprintf(code, sizeof code, "%016llx", static_cast<unsigned long long>(c.error));
    char cr2[17];
    std::snprintf(cr2, sizeof cr2, "%016llx", static_cast<unsigned long long>(address));
    EXPECT_EQ(fake::console_text(), std::string(c.message) + "\nError Code: " + code + "\nCR2: 0x" + cr2 +
                                        "\nRIP relative to _head: 0x0000000000004321\n"
                                        "\n\nStopping.\n\n\n -- System halted")
        << c.what;
    // With top_table at 0 there is no tree to walk.
    if (boot::top_table) {
        EXPECT_FALSE(lookup(boot::top_table, address)) << c.what << ": nothing mapped";
    }
    EXPECT_EQ(boot::pgt_buffer.used, 0x1000u) << c.what << ": no page taken";
}

// Error-code bits: 0 is a protection fault rather than a missing page, 1 a write, 2 user mode, 3 a
// reserved bit. The GHCB message belongs to the not-present fault alone; with 0x1 on the same page
// the general one is expected.
const fault_case fault_cases[] = {
    {"write to a present read-only page", 0x3, false, "Unexpected page-fault:"},
    {"user-mode access", 0x4, false, "Unexpected page-fault:"},
    {"reserved bit set", 0x9, false, "Unexpected page-fault:"},
    {"protection fault on the GHCB page", 0x1, true, "Unexpected page-fault:"},
    {"not-present fault on the GHCB page", 0x0, true, "Page-fault on GHCB page:"},
    {"not-present fault while a loader's tables are in use", 0x0, false, "Unexpected page-fault:", false},
    {"not-present fault before the tables are set up", 0x0, false, "Unexpected page-fault:", false, true},
};
INSTANTIATE_TEST_SUITE_P(identmap, fault_reports, ::testing::ValuesIn(fault_cases));

// The real entry stubs (idt_entries.S), entered with a hand-built interrupt
// frame by run_exception_stub.S; their IRETQ comes back to it.
struct stub_registers {
    // The helpers below index the first 15 fields as an array starting at rax, so their order must
    // match the name list in expect_same_registers.
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15, rflags;
};
// regs supplies the values to enter with and receives those found on return. push_error is 1 for a
// vector where the processor pushes an error code, as for #PF, and 0 for NMI.
extern "C" void run_exception_stub(void (*stub)(), stub_registers* regs, uint64_t push_error, uint64_t error_code);

stub_registers distinct_registers() {
    stub_registers r{};
    uint64_t* slot = &r.rax;
    // Gives each register its own value, from 0x8101010101010101 for rax to 0x8f0f0f0f0f0f0f0f for
    // r15, so a swapped pair or a lost upper half shows up.
    for (unsigned i = 0; i < 15; ++i) slot[i] = 0x0101010101010101ull * (i + 1) ^ 0x8000000000000000ull;
    return r;
}

void expect_same_registers(const stub_registers& got, const stub_registers& want, const char* what) {
    static const char* const names[15] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8",
                                          "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    // rflags is left out of the comparison.
    for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(hex((&got.rax)[i]), hex((&want.rax)[i])) << what << ": " << names[i];
}

TEST_F(exceptions_fixture, nmi_stub_counts_and_resumes_with_every_register) {
    boot::spurious_nmi_count = 0;
    const stub_registers before = distinct_registers();
    for (unsigned n = 1; n <= 3; ++n) {
        // A fresh copy each round, since the run writes its results back into regs.
        stub_registers regs = before;
        run_exception_stub(nmi_entry_stub, &regs, 0, 0);
        expect_same_registers(regs, before, "NMI");
        EXPECT_EQ(boot::spurious_nmi_count, n);
    }
    boot::spurious_nmi_count = 0;
}

// The processor's error code reaches the handler: a not-present write maps
// its page (any other code would stop with the fault report).
TEST_F(exceptions_fixture, page_fault_stub_hands_over_the_error_code) {
    fresh_tables();
    fake::set_cr(3, boot::top_table);
    const uint64_t address = 0x2c0001234;
    fake::set_cr(2, address);
    const stub_registers before = distinct_registers();
    stub_registers regs = before;
    run_exception_stub(page_fault_entry_stub, &regs, 1, 0x2);
    expect_same_registers(regs, before, "#PF");
    EXPECT_TRUE(identity(boot::top_table, address));
    EXPECT_EQ(fake::console_text(), "");
}

TEST_F(exceptions_fixture, a_fault_with_the_pool_used_up_is_fatal) {
    fresh_tables();
    fake::set_cr(3, boot::top_table);
    // Leaves no room after the top table, so the first lower-level table that the mapping needs
    // cannot be allocated.
    boot::pgt_buffer.size = boot::pgt_buffer.used;
    fake::set_cr(2, 0x40000000);
    boot::pt_regs regs{};
    EXPECT_THROW(boot_page_fault_handler(&regs, 0), fake::halted);
    EXPECT_EQ(fake::console_text(), "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
}

}  // namespace
