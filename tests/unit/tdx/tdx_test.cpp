// The TDX guest code against a fake TDX module: detection, port I/O through
// host calls, the console on top of it, and page acceptance with its
// page-size fall-backs.

#include "decompressor/guest/tdx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "decompressor/lib/console.h"
#include "decompressor/lib/port_io.h"
#include "decompressor/mm/unaccepted.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "fake_tdx_module.h"
#include "guarded_buffer.h"
#include "uart16550.h"

namespace {

// The units are 64-bit so that products used as addresses, such as 4 * GiB = 0x100000000, do not
// wrap at 32 bits.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

const boot::port_io_ops ordinary_hooks = {boot::port_in_byte, boot::port_out_byte, boot::port_out_word};

// These globals outlive a test. Hooks that tdx_probe() installed would otherwise send the next
// test's console output through host calls, and the screen address may point into a buffer that is
// gone.
void console_off() {
    boot::serial_base = 0;
    boot::vga_memory = 0;
    boot::vga_crtc_port = 0;
    boot::vga_cols = 0;
    boot::vga_lines = 0;
    boot::port_io_hooks = ordinary_hooks;
}

// All three hooks must match, so a probe that swapped just one or two of them equals neither the
// ordinary set nor the TDX set.
bool hooks_are(const boot::port_io_ops& want) {
    return boot::port_io_hooks.in_byte == want.in_byte && boot::port_io_hooks.out_byte == want.out_byte &&
           boot::port_io_hooks.out_word == want.out_word;
}

// A port device that logs every access and reads back a fixed value.
class port_log : public fake::port_device {
public:
    explicit port_log(uint32_t answer = 0) : answer_(answer) {}
    // Returns the full 32-bit answer whatever the width. Narrowing it is left to the caller:
    // 0x89abcdef read with size 1 reaches the guest as 0xef.
    uint32_t read(uint16_t offset, unsigned width) override {
        log.push_back({offset, width, 0});
        return answer_;
    }
    void write(uint16_t offset, unsigned width, uint32_t value) override { log.push_back({offset, width, value}); }
    std::vector<fake::port_write> log;  // port = offset; value 0 for reads

private:
    uint32_t answer_;
};

// The reset runs on both sides of a test. A tdx_module is a local of the test body and already
// destroyed when TearDown() runs, but it stays registered as the TDCALL handler until reset_arch()
// drops it.
struct Tdx : testing::Test {
    void SetUp() override {
        fake::reset_arch();
        console_off();
    }
    void TearDown() override {
        console_off();
        fake::reset_arch();
    }
};

// --- Detection ------------------------------------------------------------------

TEST_F(Tdx, ProbeInstallsHostCallHooksOnlyForTheExactSignature) {
    const boot::port_io_ops tdx_hooks = {boot::tdx_port_in8, boot::tdx_port_out8, boot::tdx_port_out16};
    struct signature_case {
        std::string what;
        std::string bytes;  // EBX, EDX, ECX of leaf 0x21; empty = leaf answers zeros
        bool tdx;
    };
    // The signature is laid out as EBX "Inte", EDX "lTDX" and ECX four blanks. The entry with NULs
    // passes its length of 12, because a string built from the bare literal would end after 8
    // bytes.
    std::vector<signature_case> cases = {
        {"the signature", "IntelTDX    ", true},
        {"no CPUID leaf 0x21", "", false},
        {"without the trailing blanks", std::string("IntelTDX\0\0\0\0", 12), false},
        {"registers in EBX, ECX, EDX order", "IntelX  TD  ", false},
        {"lower case", "intelTDX    ", false},
    };
    const std::string good = "IntelTDX    ";
    // Flips the lowest bit of one byte at a time, blanks included (' ' becomes '!'), which adds 12
    // near misses and shows that the comparison covers all 12 bytes.
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bytes = good;
        bytes[i] ^= 0x01;
        cases.push_back({"byte " + std::to_string(i) + " differs", bytes, false});
    }
    for (const auto& c : cases) {
        // Drops the signature of the previous case, so that the entry with no bytes sees the leaf
        // answer zeros.
        fake::reset_arch();
        if (!c.bytes.empty()) tdxfake::set_cpuid_signature(c.bytes);
        // The first case leaves the TDX hooks installed; without this line the later cases would
        // be judged on them.
        boot::port_io_hooks = ordinary_hooks;
        boot::tdx_probe();
        EXPECT_TRUE(hooks_are(c.tdx ? tdx_hooks : ordinary_hooks)) << c.what;
    }
}

// --- Port I/O through host calls ------------------------------------------------

TEST_F(Tdx, PortHooksReachTheHostDeviceOnly) {
    tdxfake::tdx_module module;
    port_log device(0x5a);
    // Claims ports 0x60 to 0x67. The device sees offsets from the base, so port 0x61 is logged as
    // offset 1 and port 0x64 as offset 4.
    module.attach_device(0x60, 8, device);

    boot::tdx_port_out8(0xab, 0x61);
    boot::tdx_port_out16(0xbeef, 0x62);
    const uint8_t in = boot::tdx_port_in8(0x64);

    EXPECT_EQ(in, 0x5a);
    EXPECT_EQ(device.log, (std::vector<fake::port_write>{{1, 1, 0xab}, {2, 2, 0xbeef}, {4, 1, 0}}));
    EXPECT_EQ(module.io(), (std::vector<tdxfake::io_request>{
                               {1, true, 0x61, 0xab}, {2, true, 0x62, 0xbeef}, {1, false, 0x64, 0x5a}}));
    EXPECT_TRUE(fake::unclaimed_port_writes().empty()) << "port instructions were executed directly";
}

// The generic host call carries any I/O size the host serves and returns
// its status with the registers it answered in.
TEST_F(Tdx, VmcallCarriesRequestsOfEverySize) {
    tdxfake::tdx_module module;
    port_log device(0x89abcdef);
    module.attach_device(0xcf8, 8, device);
    struct io_case {
        uint64_t size, direction, value;
        uint64_t want_status, want_r11;
    };
    // R11 goes in as the request number 30 and is overwritten by data on a successful read alone;
    // writes and refused requests leave 30 in it.
    const io_case cases[] = {
        {1, 0, 0, 0, 0xef},
        {2, 0, 0, 0, 0xcdef},
        {4, 0, 0, 0, 0x89abcdef},
        {4, 1, 0x12345678, 0, 30},
        {3, 0, 0, tdxfake::HOST_INVALID_OPERAND, 30},      // no such size
        {1, 1, 0x100, tdxfake::HOST_INVALID_OPERAND, 30},  // value wider than the access
    };
    for (const auto& c : cases) {
        boot::tdx_module_args args{};
        args.r11 = boot::TDVMCALL_IO;
        args.r12 = c.size;
        args.r13 = c.direction;
        args.r14 = 0xcfc;
        args.r15 = c.value;
        const uint64_t status = boot::tdx_vmcall(args);
        const std::string what = "size " + std::to_string(c.size) + (c.direction ? " out" : " in");
        EXPECT_EQ(status, c.want_status) << what;
        EXPECT_EQ(args.r11, c.want_r11) << what;
        EXPECT_EQ(args.rcx, boot::TDVMCALL_SHARED_REGISTERS) << what;
    }
    // Two refused requests follow this write in the table; that it is still the last entry shows
    // neither of them reached the device.
    EXPECT_EQ(device.log.back(), (fake::port_write{4, 4, 0x12345678}));
}

TEST_F(Tdx, HostErrorsReadAllOnesAndAreIgnoredOnOutput) {
    tdxfake::tdx_module module;
    // The device would answer 0, so the 0xff read below has to stem from the failed host call.
    port_log device(0x00);
    module.attach_device(0x3f8, 8, device);
    // An error from the host is survivable: a read yields all ones, a write is dropped and nothing
    // halts. A refusal by the module itself halts instead, as RefusedHostCallHaltsWithItsMessage
    // shows.
    module.set_host_status(tdxfake::HOST_INVALID_OPERAND);
    EXPECT_EQ(boot::tdx_port_in8(0x3fd), 0xff);
    boot::tdx_port_out8(0x41, 0x3f8);
    boot::tdx_port_out16(0x4142, 0x3f8);
    EXPECT_TRUE(device.log.empty());
    EXPECT_EQ(fake::halt_count(), 0u);
}

// --- The console on a TDX guest --------------------------------------------------

TEST(TdxConsoleOutput, ConsolePrintsThroughHostCalls) {
    fake::reset_arch();
    console_off();
    tdxfake::tdx_module module;
    fake::uart16550 uart(12);
    module.attach_device(0x3f8, 8, uart);
    // The module's constructor has set the signature, so the probe installs the host-call hooks.
    // It must precede serial_port_setup(), whose UART programming would otherwise go out as direct
    // port instructions and miss the device.
    boot::tdx_probe();
    boot::serial_port_setup(0x3f8, 115200);
    boot::console_write("TDX guest\n");
    EXPECT_EQ(uart.transmitted_and_pending(), "TDX guest\r\n");
    EXPECT_EQ(uart.baud(), 115200u);
    EXPECT_TRUE(fake::unclaimed_port_writes().empty()) << "port instructions were executed directly";
    console_off();
}

// A refused host call halts with its message, even when the console's own
// output is what the module refuses: the message then shows on the screen.
TEST(TdxConsoleOutput, RefusedHostCallHaltsWithItsMessage) {
    fake::reset_arch();
    console_off();
    tdxfake::tdx_module module;
    fake::uart16550 uart;
    module.attach_device(0x3f8, 8, uart);
    boot::tdx_probe();
    boot::serial_port_setup(0x3f8, 115200);
    // The console gets a zeroed boot_params through the pointer set below. bp is a local, so the
    // pointer is cleared again before the test ends.
    boot::boot_params bp{};
    boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&bp);
    constexpr uint32_t cols = 60, lines = 4;
    test::guarded_buffer screen(cols * lines * 2);
    for (uint32_t cell = 0; cell < cols * lines; ++cell) screen.data()[2 * cell] = '.';
    boot::vga_memory = reinterpret_cast<uintptr_t>(screen.data());
    boot::vga_cols = cols;
    boot::vga_lines = lines;
    boot::vga_crtc_port = 0x3d4;

    // Set after serial_port_setup(), which makes host calls of its own and would halt before the
    // console had anything to print.
    module.set_vmcall_refusal(tdxfake::STATUS_OPERAND_INVALID);
    EXPECT_THROW(boot::console_write("x"), fake::halted);

    std::string shown;
    for (uint32_t cell = 0; cell < cols * lines; ++cell) shown += screen.data()[2 * cell];
    const size_t message = shown.find("TDVMCALL failed. TDX module bug?");
    EXPECT_NE(message, std::string::npos) << shown;
    EXPECT_NE(shown.find(" -- System halted", message), std::string::npos) << shown;
    EXPECT_TRUE(uart.transmitted_and_pending().empty());
    boot::boot_params_ptr = 0;
    console_off();
}

// --- Page acceptance --------------------------------------------------------------

// The module's log, with runs of accepted pages of one size at consecutive
// addresses shown once: "2M*512@0x40000000", "1G@0x40000000 refused".
std::string shown(const std::vector<tdxfake::accept_request>& log) {
    static const char* const size_names[] = {"4K", "2M", "1G"};
    std::string out;
    for (size_t i = 0; i < log.size();) {
        const auto& a = log[i];
        size_t n = 1;
        // Page size for the level: 1 << 12 is 4 KiB, 1 << 21 is 2 MiB, 1 << 30 is 1 GiB.
        const uint64_t step = uint64_t{1} << (12 + 9 * a.level);
        // A refused entry stands alone, since a run needs status 0 in its first entry and in each
        // one that joins it. n is at least 1 in either case, so the outer loop moves on.
        while (a.status == 0 && i + n < log.size() && log[i + n].status == 0 && log[i + n].level == a.level &&
               log[i + n].address == a.address + n * step)
            ++n;
        char text[80];
        std::snprintf(text, sizeof text, "%s%s@0x%llx%s", a.level < 3 ? size_names[a.level] : "?",
                      n > 1 ? ("*" + std::to_string(n)).c_str() : "", static_cast<unsigned long long>(a.address),
                      a.status ? " refused" : "");
        out += (out.empty() ? "" : ", ") + std::string(text);
        i += n;
    }
    return out;
}

TEST_F(Tdx, AcceptUsesTheLargestPagesAndFallsBack) {
    struct limit {
        uint64_t start, end;
        unsigned level;
    };
    struct accept_case {
        const char* what;
        uint64_t start, end;
        std::vector<limit> limits;
        std::string want_log;
        bool want_result;
    };
    // In the case limited at level 0, one 4 KiB host page at 1 GiB is enough to refuse both larger
    // sizes there. 512 small pages then reach 0x40200000, which is 2 MiB aligned but not 1 GiB
    // aligned, so 511 pages of 2 MiB finish the gigabyte. An unaligned tail fails after the whole
    // pages before it were accepted, an unaligned start before any request is made.
    const accept_case cases[] = {
        {"two gigabytes", 1 * GiB, 3 * GiB, {}, "1G*2@0x40000000", true},
        {"up to and past a gigabyte",
         1 * GiB - 2 * MiB,
         2 * GiB + 4 * KiB,
         {},
         "2M@0x3fe00000, 1G@0x40000000, 4K@0x80000000",
         true},
        {"small pages up to a 2 MiB boundary", 2 * MiB - 8 * KiB, 4 * MiB, {}, "4K*2@0x1fe000, 2M@0x200000", true},
        {"1 GiB refused: 2 MiB pages cover that gigabyte, then 1 GiB again",
         1 * GiB,
         3 * GiB,
         {{1 * GiB, 2 * GiB, 1}},
         "1G@0x40000000 refused, 2M*512@0x40000000, 1G@0x80000000",
         true},
        {"2 MiB refused: 4 KiB pages up to the next 2 MiB",
         2 * MiB,
         6 * MiB,
         {{2 * MiB, 4 * MiB, 0}},
         "2M@0x200000 refused, 4K*512@0x200000, 2M@0x400000",
         true},
        {"1 GiB and 2 MiB refused fall through to 4 KiB",
         1 * GiB,
         1 * GiB + 1 * GiB,
         {{1 * GiB, 1 * GiB + 4 * KiB, 0}},
         "1G@0x40000000 refused, 2M@0x40000000 refused, 4K*512@0x40000000, 2M*511@0x40200000",
         true},
        {"tail 2 KiB past a page boundary", 1 * MiB, 1 * MiB + 8 * KiB + 2 * KiB, {}, "4K*2@0x100000", false},
        {"start inside a page", 1 * MiB + 2 * KiB, 2 * MiB, {}, "", false},
        {"empty range", 4 * MiB, 4 * MiB, {}, "", true},
        {"inverted range", 8 * MiB, 4 * MiB, {}, "", true},
    };
    for (const auto& c : cases) {
        fake::reset_arch();
        tdxfake::tdx_module module;
        module.add_pending(0, 4 * GiB);
        for (const limit& l : c.limits) module.limit_page_size(l.start, l.end, l.level);
        const bool result = boot::tdx_accept_pages(c.start, c.end);
        EXPECT_EQ(result, c.want_result) << c.what;
        EXPECT_EQ(shown(module.accepts()), c.want_log) << c.what;
        // Empty and inverted ranges succeed without accepting anything, so there is no range to
        // compare for them.
        if (c.want_result && c.start < c.end) {
            EXPECT_EQ(module.accepted(), (std::vector<std::pair<uint64_t, uint64_t>>{{c.start, c.end}})) << c.what;
        }
    }
}

// A 4 KiB page the module refuses ends the acceptance with failure, after
// the pages before it were accepted.
TEST_F(Tdx, RefusedSmallPageFailsTheRange) {
    struct refusal_case {
        const char* what;
        uint64_t pending_end;    // private memory is [0, pending_end)
        uint64_t already_start;  // [already_start, +4 KiB) accepted before
        std::string want_log;
    };
    // Both cases let page 0x100000 pass and refuse 0x101000. The range covers four pages, so a log
    // that ends with the refusal shows that the last two were not tried.
    const refusal_case cases[] = {
        {"page already accepted", 4 * GiB, 1 * MiB + 4 * KiB, "4K@0x100000, 4K@0x101000 refused"},
        {"page outside private memory", 1 * MiB + 4 * KiB, 0, "4K@0x100000, 4K@0x101000 refused"},
    };
    for (const auto& c : cases) {
        fake::reset_arch();
        tdxfake::tdx_module module;
        module.add_pending(0, c.pending_end);
        if (c.already_start) {
            ASSERT_TRUE(boot::tdx_accept_pages(c.already_start, c.already_start + 4 * KiB));
        }
        // The earlier acceptance is logged as well; the entries added from here on are the ones
        // that belong to the range under test.
        const size_t before = module.accepts().size();
        EXPECT_FALSE(boot::tdx_accept_pages(1 * MiB, 1 * MiB + 16 * KiB)) << c.what;
        const std::vector<tdxfake::accept_request> log(module.accepts().begin() + long(before), module.accepts().end());
        EXPECT_EQ(shown(log), c.want_log) << c.what;
    }
}

// The acceptance dispatch finds the TDX guest and accepts through the
// module; a range the module cannot accept halts the boot.
TEST_F(Tdx, DispatchAcceptsThroughTheModule) {
    struct dispatch_case {
        const char* what;
        uint64_t pending_end;  // private memory is [0, pending_end)
        bool halts;
    };
    // The second case ends private memory at 0x3ff000. The 2 MiB page at 0x200000 reaches past
    // that, and so does the 4 KiB page at 0x3ff000, so even small pages cannot complete the range.
    const dispatch_case cases[] = {
        {"all of it private", 8 * MiB, false},
        {"its last page not private", 4 * MiB - 4 * KiB, true},
    };
    for (const auto& c : cases) {
        fake::reset_arch();
        fake::console_reset();
        tdxfake::tdx_module module;
        module.add_pending(0, c.pending_end);
        // The result of the platform check outlives a case in these globals. Clearing them makes
        // the 1 expected below come from this case's own detection.
        boot::accept_platform_probed = boot::accept_platform_is_tdx = 0;
        boot::sev_status = 0;
        if (c.halts) {
            EXPECT_THROW(boot::accept_range_by_platform(2 * MiB, 4 * MiB), fake::halted) << c.what;
            EXPECT_EQ(fake::console_text(), "\n\nTDX: Failed to accept memory\n\n -- System halted") << c.what;
        } else {
            boot::accept_range_by_platform(2 * MiB, 4 * MiB);
            EXPECT_EQ(module.accepted(), (std::vector<std::pair<uint64_t, uint64_t>>{{2 * MiB, 4 * MiB}})) << c.what;
        }
        EXPECT_EQ(boot::accept_platform_is_tdx, 1) << c.what;
    }
    boot::accept_platform_probed = boot::accept_platform_is_tdx = 0;
}

}  // namespace
