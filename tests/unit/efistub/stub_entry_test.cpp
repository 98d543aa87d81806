// The stub's entries and boot sequence: the PE entry's boot_params page,
// the failure tails with their messages and statuses, the fields the
// sequence writes, and the hand-over, in both calling forms.
#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "efi/guids.h"
#include "efistub/initrd.h"
#include "efistub/measure.h"
#include "efistub/paging_levels.h"
#include "efistub/secure_boot.h"
#include "efistub/stub_entry.h"
#include "efistub/stub_steps.h"
#include "fake_arch.h"
#include "fake_extract.h"
#include "fake_paging_switch.h"
#include "stub_fixture.h"
#include "uart16550.h"

namespace {

using namespace efi;
using fakefw::service;
using ::testing::ElementsAreArray;

// Last line of a run that fails inside efi_stub_entry, after the step's own message. The PE
// entry's early failures and the SNP feature gate end without it, so their expected texts below
// leave it out.
constexpr const char* TAIL = "EFI stub: ERROR: efi_stub_entry() failed!\n";

std::string hex(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Runs a stub entry against a fake firmware and keeps what the checks need afterwards. native()
// tells the two calling forms apart where they behave differently: true stands for 64-bit
// firmware, false for 32-bit.
class stub_entry : public stub_test {
protected:
    // The extract fake is reset here and not in TearDown, so unpacker settings from one test last
    // until the next SetUp of this fixture clears them.
    void SetUp() override {
        stub_test::SetUp();
        fake::reset_arch();
        fake::reset_extract();
        handle = fw->new_handle();
    }
    void TearDown() override {
        fake::reset_arch();
        stub_test::TearDown();
    }

    // Firmware with room for the kernel proper, so that placement succeeds.
    void roomy_firmware() {
        // The old firmware is destroyed before its successor is constructed; plain assignment
        // would have both alive for a moment. Variables, protocols, load options and armed
        // failures go with it, so a test calls this first and sets up the rest afterwards. The
        // handle is taken anew because the old one belonged to the destroyed firmware.
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam(), 16384);
        handle = fw->new_handle();
    }

    // A handover loader's boot_params in firmware memory, with its command
    // line (none for nullopt).
    boot::boot_params* loader_params(std::optional<std::string> cmdline) {
        auto* bp = static_cast<boot::boot_params*>(fw->alloc_data(sizeof(boot::boot_params)));
        bp->hdr.type_of_loader = 0x71;
        bp->hdr.initrd_addr_max = 0x37ffffff;
        if (cmdline) {
            char* line = static_cast<char*>(fw->alloc_data(cmdline->size() + 1));
            std::memcpy(line, cmdline->c_str(), cmdline->size() + 1);
            // Just the low 32 bits of the address are stored and ext_cmd_line_ptr is not written,
            // so the line has to lie below 4 GiB for the stub to find it. The copy above includes
            // the terminating NUL.
            bp->hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line));
        }
        return bp;
    }

    // Runs the handover road. The assignment to returned completes only if the entry comes back to
    // its caller; after Exit, a halt or the jump to the kernel it stays empty. Clearing it first
    // keeps a value from an earlier run out of the checks.
    fakefw::outcome handover(boot::boot_params* bp) {
        returned.reset();
        return fw->run([&] { returned = efi_stub_entry(handle, fw->system_table(), bp); });
    }
    fakefw::outcome pe_entry() {
        returned.reset();
        return fw->run([&] { returned = pe_image_entry(handle, fw->system_table()); });
    }

    // Load options are sized in bytes while the string counts 16-bit units, without its
    // terminator: "quiet" is 5 units and is passed as 10 bytes. The protocol's address is kept for
    // comparison with the stub's loaded_image.
    void add_options(const std::u16string& options) {
        loaded_image_protocol = fw->add_loaded_image(handle, options.data(), static_cast<uint32_t>(options.size() * 2));
    }

    // Checks that the run left through the firmware's Exit with this status and that the entry did
    // not also return. It reads returned, which belongs to the latest run, so the outcome passed
    // in must come from that run too. The checks are non-fatal, so a table-driven test goes on to
    // its next row.
    void expect_exit(const fakefw::outcome& o, efi_status status, const std::string& what) {
        EXPECT_EQ(o.how, fakefw::outcome::exit_called) << what << ": " << o.error;
        EXPECT_EQ(o.status, status) << what << ": Exit got " << hex(o.status);
        EXPECT_FALSE(returned.has_value()) << what;
    }

    // Sums the counters of the whole service enumeration; this relies on the enumerators running
    // from 0 up to count without gaps.
    unsigned all_calls() const {
        unsigned n = 0;
        for (int s = 0; s < static_cast<int>(service::count); ++s) n += fw->calls(static_cast<service>(s));
        return n;
    }

    // The single EfiLoaderData page the PE entry allocated.
    boot::boot_params* pe_page() {
        // Takes the first block that matches, so it suits runs in which no other single
        // EfiLoaderData page comes earlier in the list. A null result is already recorded as a
        // failure, but the caller must still not dereference it.
        for (const auto& b : fw->page_blocks())
            if (b.type == EfiLoaderData && b.pages == 1) return reinterpret_cast<boot::boot_params*>(b.address);
        ADD_FAILURE() << "no boot_params page";
        return nullptr;
    }

    // Recognises the kernel by its memory type: the first EfiLoaderCode block is taken to be the
    // kernel's allocation.
    uint64_t kernel_load_address() {
        for (const auto& b : fw->page_blocks())
            if (b.type == EfiLoaderCode) return b.address;
        ADD_FAILURE() << "no kernel allocation";
        return 0;
    }

    // Placement fails with EFI_DEVICE_ERROR on its memory map: the sequence
    // stops at step 9, after the fields of steps 1 to 8 are written.
    void stop_at_placement() { fw->fail(service::GetMemoryMap, 2, EFI_DEVICE_ERROR); }
    // The exact console text after stop_at_placement(), provided no earlier step printed anything;
    // tests that expect a warning put it in front.
    static std::string placement_failure() {
        return std::string("EFI stub: ERROR: Failed to decompress kernel\n") + TAIL;
    }

    // Firmware in user mode with Secure Boot on and no shim.
    void secure_boot_firmware() {
        // SetupMode must be 0 as well: Secure Boot counts as enabled only outside setup mode.
        // MokSBStateRT is left unset, which is the "no shim" part.
        fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
        fw->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, 6, {0});
    }

    // A CPU with 5-level paging (CPUID 7.0 ECX bit 16).
    static void la57_cpu() {
        // Leaf 0 reports the highest basic leaf in EAX. It has to be at least 7, or a caller that
        // checks the range would not look at leaf 7 at all.
        fake::set_cpuid_leaf(0, {7, 0, 0, 0});
        fake::set_cpuid(7, 0, {0, 0, 1u << 16, 0});
    }

    void sev_cpu(uint32_t max_extended_leaf, uint32_t leaf_1f_eax) {
        // Leaf 0x80000000 reports the highest extended leaf. Leaf 0x8000001f is filled in
        // regardless, so a maximum of 0x8000001e gives a CPU whose SEV data exists but lies out of
        // range. In leaf_1f_eax bit 1 reports SEV: 2 has it, 1 does not.
        fake::set_cpuid_leaf(0x80000000, {max_extended_leaf, 0, 0, 0});
        fake::set_cpuid_leaf(0x8000001f, {leaf_1f_eax, 51, 0, 0});
    }

    // Image handle given to both entries; it must come from the current fw.
    uint64_t handle = 0;
    // Set by add_options and 0 until then. It is not cleared by roomy_firmware, so it is valid
    // only if add_options ran on the current firmware.
    uint64_t loaded_image_protocol = 0;
    // Status the entry returned to its caller; empty if the last run ended in another way.
    std::optional<efi_status> returned;
};
STUB_FORMS(stub_entry);

// The XOR flips one bit in the first eight bytes of the system table, where its header keeps the
// signature. Both entries must then return to the caller instead of calling Exit, because Exit
// would itself be reached through the table that was just rejected.
TEST_P(stub_entry, a_bad_system_table_signature_is_returned_without_any_firmware_call) {
    *reinterpret_cast<uint64_t*>(fw->system_table()) ^= 0x100;
    add_options(u"quiet");
    for (bool pe : {true, false}) {
        const fakefw::outcome o = pe ? pe_entry() : handover(loader_params("quiet"));
        const char* road = pe ? "PE entry" : "efi_stub_entry";
        EXPECT_EQ(o.how, fakefw::outcome::returned) << road << ": " << o.error;
        EXPECT_EQ(returned, EFI_INVALID_PARAMETER) << road;
    }
    // The sum covers both runs. What the fixture sets up directly on fw does not count as a
    // firmware call.
    EXPECT_EQ(all_calls(), 0u);
    EXPECT_EQ(console_output(), "");
}

TEST_P(stub_entry, pe_entry_builds_a_fresh_boot_params_page) {
    add_options(u"root=/dev/vda quiet");
    // Stop right after the entry: at step 5 (its page allocation, the
    // second) on 64-bit firmware; 32-bit firmware prepares nothing there,
    // so stop at the option parser's copy (the second pool allocation).
    la57_cpu();
    // Both branches inject the same status, so one expect_exit serves both forms; only the message
    // printed differs.
    if (native())
        fw->fail(service::AllocatePages, 2, EFI_ABORTED);
    else
        fw->fail(service::AllocatePool, 2, EFI_ABORTED);
    const fakefw::outcome o = pe_entry();
    expect_exit(o, EFI_ABORTED, "stopped at step 5 or 7");
    EXPECT_EQ(loaded_image, loaded_image_protocol);

    const boot::boot_params* page = pe_page();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(boot::boot_params_ptr, reinterpret_cast<uint64_t>(page));
    // The command line's address is split over two 32-bit fields, high half in ext_cmd_line_ptr
    // and low half in the header, and has to be joined before use.
    const uint64_t line = (uint64_t{page->ext_cmd_line_ptr} << 32) | page->hdr.cmd_line_ptr;
    ASSERT_NE(line, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(line), "root=/dev/vda quiet");

    boot::boot_params expected{};
    expected.hdr.root_flags = 1;
    expected.hdr.vid_mode = 0xffff;
    expected.hdr.type_of_loader = 0x21;
    expected.hdr.initrd_addr_max = 0x7fffffff;
    // The address is known only at run time, so it is copied from the page itself; the string
    // comparison above has already checked where it points. Every other byte of expected is zero
    // or one of the four values set here, so a stray write anywhere in the page shows up.
    expected.hdr.cmd_line_ptr = page->hdr.cmd_line_ptr;
    expected.ext_cmd_line_ptr = page->ext_cmd_line_ptr;
    const auto* got = reinterpret_cast<const uint8_t*>(page);
    const auto* want = reinterpret_cast<const uint8_t*>(&expected);
    // Comparing byte by byte names the offset of each difference, which a single memcmp would not.
    for (size_t i = 0; i < sizeof(expected); ++i) EXPECT_EQ(got[i], want[i]) << "boot_params byte at offset " << hex(i);
    // Step 5 comes before the option parser: "quiet" has not taken effect.
    EXPECT_EQ(console_output(), std::string(native() ? "EFI stub: ERROR: efi_setup_5level_paging() failed!\n"
                                                     : "EFI stub: ERROR: Failed to parse options\n") +
                                    TAIL);
}

TEST_P(stub_entry, a_failed_5level_paging_preparation_ends_the_boot) {
    la57_cpu();
    // The first page allocation of a handover on 64-bit firmware is the one of step 5: this road
    // builds no boot_params page, since the loader brings its own.
    fw->fail(service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    const fakefw::outcome o = handover(loader_params("nokaslr"));
    if (native()) {
        expect_exit(o, EFI_OUT_OF_RESOURCES, "5-level paging preparation");
        EXPECT_EQ(console_output(), std::string("EFI stub: ERROR: efi_setup_5level_paging() failed!\n") + TAIL);
        EXPECT_EQ(fw->calls(service::AllocatePool), 0u) << "the options were parsed after the failure";
    } else {
        // Nothing to allocate on 32-bit firmware: a later step meets the fault.
        EXPECT_EQ(console_output().find("efi_setup_5level_paging"), std::string::npos) << console_output();
    }
    // Holds in both forms: the failed allocation must leave no address behind, and 32-bit firmware
    // does not attempt one.
    EXPECT_EQ(paging_trampoline_page, 0u);
}

// The unpacker's ELF and relocation checks end in fatal_error: with boot
// services up that is a message on the stub console and an Exit with an
// error status, on either road, not a silent halt.
TEST_P(stub_entry, unpacker_fatal_errors_leave_to_the_firmware_with_their_message) {
    struct row {
        const char* fatal;
        const char* printed;
    };
    // One message arrives without a newline and the other with one. Both must be printed with
    // exactly one, so the printer adds it only where needed.
    const row rows[] = {
        {"Kernel is not a valid ELF file", "EFI stub: ERROR: Kernel is not a valid ELF file\n"},
        {"64-bit relocation outside of kernel!\n", "EFI stub: ERROR: 64-bit relocation outside of kernel!\n"},
    };
    for (const row& r : rows) {
        for (bool pe : {true, false}) {
            // New firmware for each pass gives an empty console and zeroed call counters, which
            // the exact comparisons below need. The load options must be added after it, or they
            // would be lost with the old firmware.
            roomy_firmware();
            add_options(u"nokaslr");
            fake::reset_extract();
            fake::extract().unpack_fatal = r.fatal;
            const fakefw::outcome o = pe ? pe_entry() : handover(loader_params("nokaslr"));
            const std::string what = std::string(pe ? "PE entry: " : "handover: ") + r.fatal;
            // Without this check a run that stopped earlier could be taken for an unpacker
            // failure.
            ASSERT_TRUE(fake::extract().unpacked) << what << ": stopped before decoding";
            expect_exit(o, EFI_LOAD_ERROR, what);
            EXPECT_EQ(console_output(), std::string(r.printed) + TAIL) << what;
            EXPECT_EQ(fw->calls(service::ExitBootServices), 0u) << what;
        }
    }
}

// These failures strike before the PE entry passes control to the boot sequence, hence no tail
// line. Two of them print nothing at all, and the status given to Exit is then the only trace.
TEST_P(stub_entry, pe_entry_failures) {
    struct row {
        const char* what;
        service s;
        efi_status injected;
        efi_status exit_status;
        const char* printed;
    };
    const row rows[] = {
        {"no loaded-image protocol", service::HandleProtocol, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n"},
        {"page allocation", service::AllocatePages, EFI_NOT_FOUND, EFI_NOT_FOUND, ""},
        {"no command line", service::AllocatePool, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, ""},
    };
    add_options(u"nokaslr");
    for (const row& r : rows) {
        fw->clear_console();
        // The list of frees grows over the rows, so the check below compares against its length
        // before this run.
        const size_t frees = fw->page_frees().size();
        fw->fail(r.s, 1, r.injected);
        const fakefw::outcome o = pe_entry();
        expect_exit(o, r.exit_status, r.what);
        EXPECT_EQ(console_output(), r.printed) << r.what;
        EXPECT_THAT(fw->page_blocks(), ::testing::IsEmpty()) << r.what << ": page left allocated";
        // Only in this row is the page already held when the failure comes, as the command line is
        // allocated after it. The page must be given back before Exit, exactly once.
        if (r.s == service::AllocatePool) {
            ASSERT_EQ(fw->page_frees().size(), frees + 1) << r.what;
            EXPECT_EQ(fw->page_frees().back().pages, 1u);
        }
    }
    EXPECT_EQ(fw->calls(service::ExitBootServices), 0u) << "the sequence ran";
}

// Each row's arrange runs after the resets in the loop, not when the table is built, because the
// resets would wipe the fake CPU state it sets.
TEST_P(stub_entry, failure_tails_give_the_step_message_and_status) {
    struct row {
        const char* what;
        std::function<void()> arrange;
        efi_status status;
        std::string printed;
    };
    const row rows[] = {
        {"SNP feature gate",
         [this] {
             sev_cpu(0x8000001f, 2);
             // Only the unsupported bits are reported: 0x7 | 0x8 | 0x1000 is 0x100f, and the
             // message names 0x1008. The gate ends the boot with its own message and no tail line.
             fake::set_msr(x86::MSR_SEV_STATUS, 0x7 | 0x8 | 0x1000);
         },
         EFI_UNSUPPORTED, "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x1008\n"},
        {"option parsing", [this] { fw->fail(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); }, EFI_OUT_OF_RESOURCES,
         std::string("EFI stub: ERROR: Failed to parse options\n") + TAIL},
        {"placement", [this] { stop_at_placement(); }, EFI_DEVICE_ERROR, placement_failure()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The previous row leaves its stub globals and fake CPU behind. Without the resets the SNP
        // features of the first row would stop the later rows at the gate as well.
        fakefw::reset_stub_globals();
        fake::reset_arch();
        fw->clear_console();
        r.arrange();
        const fakefw::outcome o = handover(loader_params("nokaslr"));
        expect_exit(o, r.status, r.what);
        EXPECT_EQ(console_output(), r.printed);
    }
}

TEST_P(stub_entry, initial_ramdisk_failure_prints_the_loaders_message_and_the_tail_line) {
    roomy_firmware();
    // A provider whose size probe does not ask for a buffer.
    fw->load_file2().add_initrd_provider({1, 2, 3}, EFI_SUCCESS);
    const fakefw::outcome o = handover(loader_params("nokaslr"));
    // The status is printed in its 64-bit form, error bit 63 plus code 1, which is EFI_LOAD_ERROR.
    // The same text is expected on 32-bit firmware.
    expect_exit(o, EFI_LOAD_ERROR, "initial RAM disk");
    EXPECT_EQ(console_output(), std::string("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n") + TAIL);
}

TEST_P(stub_entry, sev_status_gate) {
    struct row {
        const char* what;
        uint32_t max_extended_leaf;
        uint32_t leaf_1f_eax;
        std::optional<uint64_t> msr;  // unset: reading it faults
        uint64_t sev_status;          // what the sequence keeps
    };
    // Rows without an MSR value show that the register is not touched, since reading it would
    // fault. The first puts the SEV leaf out of range, the second clears the SEV bit. In the
    // third, 0x8 and 0x1000 pass because the SNP bit 0x4 is clear; the fourth has 0x4 set but
    // neither of those two. The MSR value is kept whole, with no bits masked off.
    const row rows[] = {
        {"no extended leaf 0x8000001f", 0x8000001e, 2, std::nullopt, 0},
        {"leaf present, SEV not reported", 0x80000021, 1, std::nullopt, 0},
        {"SEV without SNP, other bits set", 0x8000001f, 2, 0x3 | 0x8 | 0x1000, 0x3 | 0x8 | 0x1000},
        {"SNP with every supported feature", 0x8000001f, 2, 0x24387, 0x24387},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fakefw::reset_stub_globals();
        fake::reset_arch();
        fw->clear_console();
        sev_cpu(r.max_extended_leaf, r.leaf_1f_eax);
        if (r.msr) fake::set_msr(x86::MSR_SEV_STATUS, *r.msr);
        stop_at_placement();
        const fakefw::outcome o = handover(loader_params(std::nullopt));
        // Reaching placement proves that the gate let the run through; sev_status can still be
        // read after Exit.
        expect_exit(o, EFI_DEVICE_ERROR, r.what);
        EXPECT_EQ(console_output(), placement_failure());
        EXPECT_EQ(boot::sev_status, r.sev_status);
    }
}

TEST_P(stub_entry, dxe_services_need_their_signature) {
    struct row {
        const char* what;
        std::optional<uint64_t> signature;  // nullopt: no table
        bool kept;
        std::string warning;
    };
    // The last row differs from the right signature only in its lowest byte, 0x45 instead of 0x44.
    // A bad table costs a warning, not the boot: the run goes on until placement stops it.
    const row rows[] = {
        {"no table", std::nullopt, false, ""},
        {"DXE_SERV", 0x565245535f455844ull, true, ""},
        {"another signature", 0x565245535f455845ull, false,
         "EFI stub: WARNING: Ignoring DXE services table: invalid signature\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fakefw::reset_stub_globals();
        fw->clear_console();
        uint64_t table = 0;
        if (r.signature) {
            auto* t = static_cast<uint64_t*>(fw->alloc_data(64));
            t[0] = *r.signature;
            table = reinterpret_cast<uint64_t>(t);
            fw->add_config_table(DXE_SERVICES_TABLE_GUID, table);
        }
        stop_at_placement();
        expect_exit(handover(loader_params(std::nullopt)), EFI_DEVICE_ERROR, r.what);
        EXPECT_EQ(dxe_services, r.kept ? table : 0u);
        EXPECT_EQ(console_output(), r.warning + placement_failure());
        // The rows share one firmware. By the UEFI rule, installing a null table removes the entry
        // for that GUID, so a table does not reach the next run.
        fw->install_configuration_table(&DXE_SERVICES_TABLE_GUID, 0);
    }
}

// The protocol is optional: without it the run still gets as far as placement and the global stays
// 0. The second run uses the same firmware with the protocol added, and only the instance's
// address is compared.
TEST_P(stub_entry, memory_attribute_protocol_is_kept_when_present) {
    stop_at_placement();
    expect_exit(handover(loader_params(std::nullopt)), EFI_DEVICE_ERROR, "absent");
    EXPECT_EQ(memory_attribute_protocol, 0u);

    auto* instance = fw->alloc_data(64);
    fw->add_protocol(fw->new_handle(), MEMORY_ATTRIBUTE_PROTOCOL_GUID, reinterpret_cast<uint64_t>(instance));
    stop_at_placement();
    expect_exit(handover(loader_params(std::nullopt)), EFI_DEVICE_ERROR, "present");
    EXPECT_EQ(memory_attribute_protocol, reinterpret_cast<uint64_t>(instance));
}

TEST_P(stub_entry, mem_encrypt_sets_the_xloadflags_bit_and_never_clears_it) {
    struct row {
        std::optional<std::string> cmdline;
        uint16_t before;
        uint16_t after;
    };
    // The option sets bit 0x80 and leaves the rest alone: 0x1 becomes 0x81. "off" does not clear a
    // bit the loader has set, so 0x81 stays 0x81. Text after "--" belongs to init and is not
    // parsed as a kernel option, so the last row stays 0.
    const row rows[] = {
        {std::nullopt, 0x1, 0x1},      {"mem_encrypt=on", 0x1, 0x81}, {"mem_encrypt=off", 0x81, 0x81},
        {"mem_encrypt=off", 0x1, 0x1}, {"quiet", 0x0, 0x0},           {"-- mem_encrypt=on", 0x0, 0x0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.cmdline.value_or("(no command line)"));
        fakefw::reset_stub_globals();
        boot::boot_params* bp = loader_params(r.cmdline);
        bp->hdr.xloadflags = r.before;
        stop_at_placement();
        expect_exit(handover(bp), EFI_DEVICE_ERROR, "stopped at placement");
        EXPECT_EQ(bp->hdr.xloadflags, r.after) << "xloadflags " << hex(bp->hdr.xloadflags);
    }
}

TEST_P(stub_entry, handover_ignores_the_load_options) {
    // Both options would leave a mark if they were read: the first in xloadflags, the second in
    // the log level. The checks below look for exactly those marks.
    add_options(u"mem_encrypt=on efi=debug");
    boot::boot_params* bp = loader_params(std::nullopt);
    stop_at_placement();
    expect_exit(handover(bp), EFI_DEVICE_ERROR, "stopped at placement");
    EXPECT_EQ(fw->calls(service::HandleProtocol), 0u);
    EXPECT_EQ(loaded_image, 0u);
    EXPECT_EQ(bp->hdr.xloadflags, 0u);
    EXPECT_EQ(stub_log_level, stub_log_default);
}

// A full successful run, with each optional firmware service present so that its step has
// something to do. The order of the steps is then read back from the firmware's call log.
TEST_P(stub_entry, handover_reaches_the_kernel_proper_after_every_step) {
    roomy_firmware();
    add_options(u"initrd=ignored");  // never read on this road
    // The file really exists on the image's device, so a stub that wrongly followed "initrd="
    // would succeed in opening it and show up in opened_names.
    fw->file_system().add(handle, {{u"ignored", {1, 2, 3}}});
    fw->set_device_handle(loaded_image_protocol, handle);
    fw->device_path_text().add();
    const uint64_t tcg2 = fw->tcg2().add_tcg2();
    fw->tcg2().set_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, std::vector<uint8_t>(32), 0);
    // A nonzero offset shows that the jump goes to the entry point the unpacker reports and not
    // simply to the load address.
    fake::extract().unpack_offset = 0x1234;
    secure_boot_firmware();
    fw->set_firmware_vendor(u"Apple");
    fw->apple().add_properties(0x10000, {1, 2, 3});
    boot::boot_params* bp = loader_params("nokaslr");
    // Set to a nonzero value so that the zeroing by the graphics step can be seen.
    bp->screen_info.orig_video_mode = 3;
    const fakefw::outcome o = handover(bp);
    ASSERT_EQ(o.how, fakefw::outcome::entered_kernel) << o.how << " " << o.error << " " << console_output();
    EXPECT_EQ(o.kernel_boot_params, reinterpret_cast<uint64_t>(bp));
    EXPECT_EQ(o.kernel_entry, kernel_load_address() + 0x1234);
    EXPECT_TRUE(fw->boot_services_exited());
    EXPECT_EQ(fw->calls(service::Exit), 0u);
    EXPECT_EQ(console_output(), "EFI stub: UEFI Secure Boot is enabled.\n");

    // Step 16 chains the device properties first: the loader chained none.
    ASSERT_NE(bp->hdr.setup_data, 0u);
    EXPECT_EQ(reinterpret_cast<const boot::setup_data*>(bp->hdr.setup_data)->type, boot::SETUP_APPLE_PROPERTIES);
    // Steps 11, 12 and 14 talk to the firmware: the Secure Boot variables,
    // then the seed variable, then the graphics handles, all before the exit.
    const std::vector<std::u16string>& reads = fw->variable_reads();
    // Guards the slice of four names below, which would run past the end of a shorter list.
    ASSERT_GE(reads.size(), 4u);
    EXPECT_THAT(std::vector<std::u16string>(reads.begin(), reads.begin() + 4),
                ElementsAreArray({u"SecureBoot", u"SetupMode", u"MokSBStateRT", u"RandomSeed"}));
    const std::vector<service>& log = fw->call_log();
    // Gives the position of a service's first call, or the log's length if it was not called. On
    // the left of EXPECT_LT that length cannot be the smaller value, so an absent call fails the
    // check.
    const auto first = [&](service s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
    EXPECT_LT(first(service::GetVariable), first(service::LocateHandle));
    EXPECT_LT(first(service::LocateHandle), first(service::ExitBootServices));
    EXPECT_LT(first(service::AppleGetProperties), first(service::ExitBootServices));
    // Step 10 asks for a LoadFile2 provider only: the image's files stay
    // unread; step 13 takes the event log before the graphics step.
    EXPECT_LT(first(service::LocateDevicePath), first(service::GetVariable));
    EXPECT_THAT(fw->file_system().state.opened_names, ::testing::IsEmpty());
    // With no LoadFile2 provider there is no initial RAM disk, and so no table that describes one.
    EXPECT_FALSE(fw->config_table(MOVRA_EFI_INITRD_MEDIA_GUID));
    EXPECT_LT(first(service::GetVariable), first(service::GetEventLog));
    EXPECT_LT(first(service::GetEventLog), first(service::LocateHandle));
    EXPECT_TRUE(fw->config_table(tpm_event_log_table_guid));
    EXPECT_EQ(fw->calls(service::HandleProtocol), 0u);
    EXPECT_EQ(bp->secure_boot, boot::efi_secureboot_mode_enabled);
    EXPECT_EQ(bp->screen_info.orig_video_mode, 0u) << "screen_info not zeroed by the graphics step";
    EXPECT_EQ(bp->hdr.type_of_loader, 0x71u) << "the loader's own fields stay";
}

// Step 5 prepares the trampoline before the options are parsed; step 22
// switches to 5-level paging after the exit, just before the jump (on
// 64-bit firmware: 32-bit firmware keeps its mode).
TEST_P(stub_entry, handover_on_an_la57_cpu_enters_the_kernel_proper_with_5_level_paging) {
    roomy_firmware();
    la57_cpu();
    // SetUp and TearDown do not reset the paging switch, so it is done here and again at the end.
    // The first call also covers an earlier user that stopped before its own reset.
    fake::reset_paging_switch();
    bool exited_at_switch = false;
    // Called while the switch runs, so it records whether boot services were gone at that moment.
    // A check after the run could only tell that they were gone by the end.
    fake::set_trampoline_memory([&](uint64_t address, uint64_t) {
        exited_at_switch = fw->boot_services_exited();
        return reinterpret_cast<const uint8_t*>(address);
    });
    fake::set_msr(x86::MSR_EFER, 0xd00);
    fake::set_cr(3, 0x7654000);
    const fakefw::outcome o = handover(loader_params("nokaslr"));
    ASSERT_EQ(o.how, fakefw::outcome::entered_kernel) << o.how << " " << o.error << " " << console_output();
    const std::vector<fakefw::service>& log = fw->call_log();
    const auto first_pages = std::find(log.begin(), log.end(), service::AllocatePages);
    const auto first_pool = std::find(log.begin(), log.end(), service::AllocatePool);
    if (native()) {
        ASSERT_EQ(fake::trampoline_calls().size(), 1u);
        EXPECT_TRUE(exited_at_switch) << "switched before ExitBootServices";
        // The new top-level table's first entry points to the old root from CR3: 0x7654000 with
        // flag bits 0x67 gives 0x7654067. This keeps the existing mappings reachable. Bit 12 of
        // CR4, checked next, is the one that enables 5-level paging.
        EXPECT_EQ(fake::trampoline_calls()[0].table_entries[0], 0x7654000u | 0x67);
        EXPECT_NE(fake::cr(4) & (1u << 12), 0u);
        EXPECT_LT(first_pages - log.begin(), first_pool - log.begin()) << "step 5 after the option parser";
    } else {
        EXPECT_TRUE(fake::trampoline_calls().empty());
        EXPECT_EQ(fake::cr(4) & (1u << 12), 0u);
    }
    fake::reset_paging_switch();
}

TEST_P(stub_entry, secure_boot_and_initial_ramdisk_fields) {
    struct row {
        const char* what;
        uint8_t secure_boot_before;
        uint8_t secure_boot_after;
        std::optional<size_t> initrd_bytes;  // what a LoadFile2 provider offers
        bool overwritten;
    };
    // State 0 means the loader did not determine it, so the stub asks the firmware and gets 3,
    // enabled. Any other value is kept, even 1. A provider that offers zero bytes is treated like
    // none: the loader's ramdisk fields stay as they were.
    const row rows[] = {
        {"unset state, no initrd", 0, 3, std::nullopt, false},
        {"loader's state kept, empty initrd", 2, 2, 0, false},
        {"loader's unknown state kept, initrd described", 1, 1, 5000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        roomy_firmware();  // the last run's kernel stays allocated
        fakefw::reset_stub_globals();
        secure_boot_firmware();
        if (r.initrd_bytes) fw->load_file2().add_initrd_provider(std::vector<uint8_t>(*r.initrd_bytes, 0x5a));
        boot::boot_params* bp = loader_params("nokaslr");
        bp->secure_boot = r.secure_boot_before;
        // Recognisable values in all four fields, so that a half which is not overwritten, or one
        // that wrongly is, can be told apart.
        bp->hdr.ramdisk_image = 0x7000000;
        bp->ext_ramdisk_image = 0xaa;
        bp->hdr.ramdisk_size = 0x80000;
        bp->ext_ramdisk_size = 0xbb;
        // Stopped by a failing exit, after the fields of steps 10 and 11.
        fw->fail(service::ExitBootServices, 1, EFI_DEVICE_ERROR);
        const fakefw::outcome o = handover(bp);
        ASSERT_NE(o.how, fakefw::outcome::failed) << o.error;
        // The injected failure must have been reached, as an earlier stop would leave the fields
        // below unproven.
        ASSERT_EQ(fw->calls(service::ExitBootServices), 1u) << "stopped before the exit";
        EXPECT_EQ(bp->secure_boot, r.secure_boot_after);
        const std::vector<std::u16string>& reads = fw->variable_reads();
        // A state the loader supplied must save the variable read altogether, not merely win over
        // its result.
        EXPECT_EQ(std::count(reads.begin(), reads.end(), u"SecureBoot"), r.secure_boot_before == 0 ? 1 : 0);
        if (r.overwritten) {
            const std::optional<uint64_t> table = fw->config_table(MOVRA_EFI_INITRD_MEDIA_GUID);
            ASSERT_TRUE(table);
            const auto* initrd = reinterpret_cast<const movra_efi_initrd*>(*table);
            EXPECT_EQ(initrd->size, *r.initrd_bytes);
            // The high halves too: the loader's values are gone.
            EXPECT_EQ(bp->hdr.ramdisk_image, static_cast<uint32_t>(initrd->base));
            EXPECT_EQ(bp->ext_ramdisk_image, static_cast<uint32_t>(initrd->base >> 32));
            EXPECT_EQ(bp->hdr.ramdisk_size, static_cast<uint32_t>(initrd->size));
            EXPECT_EQ(bp->ext_ramdisk_size, static_cast<uint32_t>(initrd->size >> 32));
            // Placed below the hard limit only (all ones; 4 GiB on 32-bit firmware).
            const auto& requests = fw->page_requests();
            // The 5000 bytes need two 4 KiB pages, so the page count picks out the request for the
            // initial RAM disk.
            const bool below_hard_limit = std::any_of(requests.begin(), requests.end(), [&](const auto& q) {
                return q.pages == 2 && q.max_address == (native() ? ~0ull : 0xffffffffull);
            });
            EXPECT_TRUE(below_hard_limit);
        } else {
            EXPECT_EQ(bp->hdr.ramdisk_image, 0x7000000u);
            EXPECT_EQ(bp->ext_ramdisk_image, 0xaau);
            EXPECT_EQ(bp->hdr.ramdisk_size, 0x80000u);
            EXPECT_EQ(bp->ext_ramdisk_size, 0xbbu);
        }
    }
}

// The same sequence by the other road: here the stub owns boot_params, reads the load options and
// may load files, the opposite of the handover test above.
TEST_P(stub_entry, pe_road_fills_secure_boot_and_hands_the_image_to_the_loader) {
    roomy_firmware();
    add_options(u"nokaslr initrd=a.img");
    fw->file_system().add(handle, {{u"a.img", std::vector<uint8_t>(5000, 0x3c)}});
    fw->set_device_handle(loaded_image_protocol, handle);
    const fakefw::outcome o = pe_entry();
    ASSERT_EQ(o.how, fakefw::outcome::entered_kernel) << o.how << " " << o.error << " " << console_output();
    const auto* bp = reinterpret_cast<const boot::boot_params*>(o.kernel_boot_params);
    EXPECT_EQ(bp, pe_page());
    EXPECT_EQ(bp->secure_boot, boot::efi_secureboot_mode_disabled) << "no SecureBoot variable";
    // "initrd=" files of the loaded image's own device, placed below the
    // PE entry's initrd_addr_max.
    EXPECT_THAT(fw->file_system().state.opened_names, ElementsAreArray({u"a.img"}));
    const std::vector<uint8_t> contents(5000, 0x3c);
    ASSERT_EQ(bp->hdr.ramdisk_size, contents.size());
    // A limit of 0x7fffffff keeps the image below 4 GiB, so the high half is 0 and ramdisk_image
    // alone is the full address used in the comparison.
    EXPECT_EQ(bp->ext_ramdisk_image, 0u);
    EXPECT_EQ(
        std::memcmp(reinterpret_cast<const void*>(uintptr_t{bp->hdr.ramdisk_image}), contents.data(), contents.size()),
        0);
    const auto& requests = fw->page_requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const auto& q) { return q.pages == 2 && q.max_address == 0x7fffffffu; }));
}

TEST_P(stub_entry, exit_failure_before_exit_boot_services_leaves_through_the_firmware) {
    roomy_firmware();
    // The exit-time memory map cannot be published.
    fw->fail(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    const fakefw::outcome o = handover(loader_params("nokaslr"));
    // ExitBootServices has not been called yet, so the firmware console and Exit are still usable,
    // and the failure ends like that of any earlier step.
    expect_exit(o, EFI_OUT_OF_RESOURCES, "exit");
    EXPECT_EQ(fw->calls(service::ExitBootServices), 0u);
    EXPECT_EQ(console_output(), std::string("EFI stub: ERROR: exit_boot() failed!\n") + TAIL);
}

TEST_P(stub_entry, a_failure_after_exit_boot_services_goes_to_the_serial_port) {
    roomy_firmware();
    fake::uart16550 uart;
    // Ports 0x3f8 to 0x3ff, the usual place of the first PC serial port. The fake records what is
    // sent there.
    fake::attach_device(0x3f8, 8, uart);
    // A stale key on both attempts: the exit fails after ExitBootServices
    // was called, when the firmware console may no longer be used.
    fw->fail(service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    // The exit is retried once after a stale key, so a single failure would be recovered from;
    // both attempts have to fail.
    fw->fail(service::ExitBootServices, 2, EFI_INVALID_PARAMETER);
    const fakefw::outcome o = handover(loader_params("nokaslr"));
    // Exit is itself a boot service and is no longer available, so the stub halts after its
    // message.
    EXPECT_EQ(o.how, fakefw::outcome::halted) << o.how << " " << o.error;
    EXPECT_EQ(fw->calls(service::Exit), 0u);
    EXPECT_EQ(uart.transmitted_and_pending(),
              "EFI stub: ERROR: exit_boot() failed!\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n");
    const auto& log = fw->call_log();
    ASSERT_FALSE(log.empty());
    // The last firmware call must be the failed exit itself; the serial output goes through port
    // I/O and leaves no entry in the log.
    EXPECT_EQ(log.back(), service::ExitBootServices)
        << "a firmware call after the failed exit: " << fakefw::service_name(log.back());
    // Earlier steps may have used the console, so only the failure text is ruled out, not output
    // as such.
    EXPECT_EQ(console_output().find("failed"), std::string::npos) << console_output();
}

}  // namespace
