// The extraction driver with fakes for the image side (payload, unpacker,
// TDX probe, exception teardown): block rebuild, memory-encryption flag,
// console selection, placement checks and the NMI note.

#include "decompressor/extract.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "decompressor/lib/console.h"
#include "decompressor/mm/unaccepted.h"
#include "decompressor/tables/efi_tables.h"
#include "fake_accept.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "fake_extract.h"
#include "fake_phys.h"
#include "kaslr_state.h"

namespace {

constexpr uint64_t OUTPUT = 0x1000000;
constexpr uint64_t RSDP = 0x12345000;
constexpr uint64_t BIOS_RSDP = 0xe0040;
constexpr uint64_t MiB2 = 0x200000;

// Host memory below 4 GiB, so that a command line survives a rebuild that
// clears ext_cmd_line_ptr.
char* low_memory() {
    // MAP_32BIT keeps the page at an address that fits the 32-bit cmd_line_ptr. It is mapped once
    // and shared by all tests, so each one has to write its own line.
    static char* page =
        static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    return page == MAP_FAILED ? nullptr : page;
}

// Host memory at the two VGA text buffers, which the driver selects by
// address.
uint8_t* vga_buffers() {
    // The 0x10000 bytes span both the monochrome buffer at 0xb0000 and the colour buffer at
    // 0xb8000. MAP_FIXED_NOREPLACE fails rather than replacing a mapping that is already there.
    static void* at = mmap(reinterpret_cast<void*>(0xb0000), 0x10000, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel that does not know the flag treats the address as a hint and may map elsewhere, so
    // the result is compared with the wanted address instead of MAP_FAILED alone.
    return at == reinterpret_cast<void*>(0xb0000) ? static_cast<uint8_t*>(at) : nullptr;
}

// A text cell is a character byte followed by an attribute byte, hence the step of two. Rows are
// joined without a separator.
std::string vga_text(uint64_t buffer, size_t cells) {
    std::string s;
    for (size_t i = 0; i < cells; ++i) s += reinterpret_cast<const char*>(buffer)[2 * i];
    return s;
}

// SetUp also runs again inside the table loops. It renews the fakes, loadflags, the RSDP address
// and the command line but does not clear the rest of bp, so a loop must set any other field it
// depends on in every round.
struct Extract : testing::Test {
    void SetUp() override {
        fake::reset_phys();
        fake::reset_arch();
        fake::reset_kaslr_state();
        fake::console_reset();
        fake::reset_extract();
        boot::sev_status = 0;
        // BIOS data and read-only areas (with the bytes after the latter
        // that its last scan steps check), without an RSDP unless a test
        // writes one.
        fake::phys_region(0, 0x1000);
        // An RSDP candidate in the last 16-byte step starts at 0xffff0, and its 20-byte checksum
        // runs to 0x100004, past the end of the area.
        fake::phys_region(0xe0000, 0x20000 + 20);
        ASSERT_NE(low_memory(), nullptr);
        ASSERT_NE(vga_buffers(), nullptr);
        std::memset(vga_buffers(), 0, 0x10000);
        fake::extract().payload = {0x2000000, {0x1400000, 0x1a00000, 0x1c00000, 0x1800000}};
        // Makes the entry address differ from the output address, so returning the wrong one is
        // noticed.
        fake::extract().unpack_offset = 0x40;
        bp.hdr.loadflags = boot::LOADED_HIGH | boot::KASLR_FLAG | boot::CAN_USE_HEAP;
        bp.acpi_rsdp_addr = RSDP;
        // Fixed placement is the default, which keeps the expected addresses exact; tests that
        // want a random one replace the line.
        set_cmdline("nokaslr");
    }
    void TearDown() override {
        // The driver stored the address of bp here, and bp goes away with the fixture.
        boot::boot_params_ptr = 0;
        boot::sev_status = 0;
        boot::unaccepted_table = 0;
        boot::accept_platform_probed = boot::accept_platform_is_tdx = 0;
        fake::reset_accept();
        fake::console_reset();
        fake::reset_phys();
    }

    // The line at a 32-bit address; ext_cmd_line_ptr is left alone.
    void set_cmdline(const std::string& line) {
        std::strcpy(low_memory(), line.c_str());
        // The cast loses nothing because low_memory maps below 4 GiB.
        bp.hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(low_memory()));
    }
    uint64_t run(uint64_t output = OUTPUT) { return boot::extract_main(&bp, output); }

    boot::boot_params bp{};
};

TEST_F(Extract, UnpacksAtTheOutputAndReturnsTheEntry) {
    EXPECT_EQ(run(), OUTPUT + 0x40);
    ASSERT_TRUE(fake::extract().unpacked);
    EXPECT_EQ(fake::extract().unpacked->output, OUTPUT);
    EXPECT_EQ(fake::extract().unpacked->virt, boot::KERNEL_LINK_PHYS);
    EXPECT_EQ(boot::boot_params_ptr, reinterpret_cast<uintptr_t>(&bp));
    EXPECT_EQ(bp.hdr.loadflags, boot::LOADED_HIGH | boot::CAN_USE_HEAP) << "KASLR bit cleared";
    EXPECT_EQ(bp.acpi_rsdp_addr, RSDP);
    EXPECT_EQ(fake::extract().tdx_probes, 1u);
    EXPECT_EQ(boot::heap_end - boot::heap_base, boot::BOOT_HEAP_SIZE);
    EXPECT_EQ(boot::heap_base, reinterpret_cast<uintptr_t>(boot::boot_heap));
    EXPECT_EQ(boot::port_io_hooks.out_byte, &boot::port_out_byte);
    // The fake records the console text when the exception teardown runs, so a filled value means
    // the teardown was reached.
    ASSERT_TRUE(fake::extract().console_at_drop) << "exception table dropped";
    EXPECT_EQ(fake::idt().size, 0);
    EXPECT_EQ(fake::console_text().find("Spurious"), std::string::npos);
}

TEST_F(Extract, RandomisedBootKeepsTheKaslrBit) {
    set_cmdline("quiet");
    // Without a preset address the driver looks for an RSDP itself and finds none, so the
    // randomiser has no tables to follow.
    bp.acpi_rsdp_addr = 0;
    run();
    EXPECT_TRUE(bp.hdr.loadflags & boot::KASLR_FLAG);
    ASSERT_TRUE(fake::extract().unpacked);
    // The address is random, so only its 2 MiB alignment can be checked.
    EXPECT_EQ(fake::extract().unpacked->virt % MiB2, 0u);
}

TEST_F(Extract, MemoryEncryptionFlagFollowsTheFirstOccurrences) {
    struct mem_encrypt_case {
        const char* line;  // nullptr: no command line
        bool set;
    };
    // What counts is where the first "on" and the first "off" stand: the flag is set when there is
    // an "on" and no "off" comes after it. In the fourth row the first "on" precedes the first
    // "off", so the flag stays clear despite the later "on". The option must also match as a whole
    // word, which rules out xmem_encrypt.
    const mem_encrypt_case cases[] = {
        {"nokaslr mem_encrypt=on", true},
        {"nokaslr mem_encrypt=off", false},
        {"nokaslr mem_encrypt=off mem_encrypt=on", true},
        {"mem_encrypt=on nokaslr mem_encrypt=off mem_encrypt=on", false},
        {"nokaslr xmem_encrypt=on", false},
        {"nokaslr", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SetUp();
        bp.acpi_rsdp_addr = 0;  // the randomiser reads the tables
        if (c.line == nullptr)
            bp.hdr.cmd_line_ptr = 0;
        else
            set_cmdline(c.line);
        // SetUp does not touch xloadflags and the driver adds its bit to the field, so without
        // this a row that set the bit would pass it on to the next.
        bp.hdr.xloadflags = boot::XLF_KERNEL_64;
        run();
        EXPECT_EQ(bp.hdr.xloadflags, boot::XLF_KERNEL_64 | (c.set ? boot::XLF_MEM_ENCRYPTION : 0))
            << (c.line ? c.line : "(no command line)");
    }
}

// A block handed over uncleared: every byte a pattern, ext_cmd_line_ptr
// among them. Only the kept fields survive, and the command line is read
// from the rebuilt block.
TEST_F(Extract, UnclearedBlockKeepsOnlyTheKeptFields) {
    std::memset(&bp, 0x5a, sizeof bp);
    // A non-zero sentinel is what marks the block as uncleared and triggers the rebuild.
    bp.sentinel = 1;
    bp.screen_info.orig_video_lines = 0;  // no VGA output
    // Has to follow the memset, which overwrote cmd_line_ptr. ext_cmd_line_ptr still holds the
    // pattern, so reading the line before the rebuild would go to a meaningless address.
    set_cmdline("nokaslr mem_encrypt=on");
    std::vector<uint8_t> expected(sizeof bp, 0);
    const auto* original = reinterpret_cast<const uint8_t*>(&bp);
    // The expected block is built before the run because the driver rewrites bp in place.
    for (const auto& field : boot::boot_params_keep_list)
        std::memcpy(&expected[field.start], original + field.start, field.len);
    // On top of the kept bytes come the driver's own changes: nokaslr clears the KASLR bit,
    // mem_encrypt=on sets its flag, and the lookup stores the RSDP address.
    auto& want = *reinterpret_cast<boot::boot_params*>(expected.data());
    want.hdr.loadflags &= static_cast<uint8_t>(~boot::KASLR_FLAG);
    want.hdr.xloadflags |= boot::XLF_MEM_ENCRYPTION;
    want.acpi_rsdp_addr = BIOS_RSDP;

    // An RSDP in the BIOS area for the lookup that follows the rebuild.
    uint8_t rsdp[20] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
    // All 20 bytes must add up to 0 modulo 256. The signature sums to 543, which is 0x1f in a
    // byte, so the checksum at offset 8 becomes 0xe1.
    uint8_t sum = 0;
    for (uint8_t b : rsdp) sum = static_cast<uint8_t>(sum + b);
    rsdp[8] = static_cast<uint8_t>(-sum);
    fake::phys_write(BIOS_RSDP, rsdp, sizeof rsdp);

    run();
    EXPECT_EQ(bp.sentinel, 0);
    EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
    EXPECT_EQ(bp.ext_ramdisk_image, 0u);
    EXPECT_EQ(bp.ext_ramdisk_size, 0u);
    EXPECT_EQ(bp.kbd_status, 0);
    EXPECT_EQ(bp.edid_info[0], 0);
    EXPECT_EQ(bp.acpi_rsdp_addr, BIOS_RSDP);
    const auto* got = reinterpret_cast<const uint8_t*>(&bp);
    // Covers the fields not named above, and going byte by byte gives the offset of the first
    // difference.
    for (size_t i = 0; i < sizeof bp; ++i) ASSERT_EQ(got[i], expected[i]) << "block byte 0x" << std::hex << i;
}

TEST_F(Extract, VgaOutputFromScreenInfoAndNoneInAnSevEsGuest) {
    struct vga_case {
        const char* what;
        uint8_t mode;
        uint64_t sev;
        uint64_t buffer;  // 0: no VGA output
        uint32_t crtc;
    };
    // Bit 0 of the status is SEV and bit 1 is SEV-ES. With 0x3 the text buffer stays unused, yet
    // the CRTC port is still chosen from the video mode.
    const vga_case cases[] = {
        {"monochrome mode 7", 7, 0, 0xb0000, 0x3b4},      {"colour mode 3", 3, 0, 0xb8000, 0x3d4},
        {"colour mode 0", 0, 0, 0xb8000, 0x3d4},          {"SEV-ES guest", 3, 0x3, 0, 0x3d4},
        {"SEV guest without ES", 3, 0x1, 0xb8000, 0x3d4},
    };
    for (const auto& c : cases) {
        SetUp();
        bp.screen_info.orig_video_mode = c.mode;
        bp.screen_info.orig_video_cols = 80;
        bp.screen_info.orig_video_lines = 25;
        boot::sev_status = c.sev;
        run();
        EXPECT_EQ(boot::vga_crtc_port, c.crtc) << c.what;
        // SetUp's nokaslr makes the driver print this, so it serves as the text to look for on
        // each output.
        const std::string warning = "KASLR disabled";
        EXPECT_NE(fake::console_text().find(warning), std::string::npos) << c.what << ": serial";
        for (uint64_t buffer : {0xb0000, 0xb8000}) {
            // Reads 2000 cells, 4000 bytes, so the search of the monochrome buffer ends well
            // before 0xb8000. A c.buffer of 0 equals neither address and therefore demands that
            // both stay empty.
            const bool shown = vga_text(buffer, 80 * 25).find(warning) != std::string::npos;
            EXPECT_EQ(shown, buffer == c.buffer) << c.what << ": VGA text at 0x" << std::hex << buffer;
        }
        EXPECT_EQ(boot::vga_cols, c.buffer ? 80u : 0u) << c.what;
        EXPECT_EQ(boot::vga_lines, c.buffer ? 25u : 0u) << c.what;
    }
}

TEST_F(Extract, PlacementChecksHaltWithTheirMessages) {
    struct check_case {
        const char* what;
        uint64_t output;
        uint64_t footprint;
        uint64_t decompressor;
        const char* message;  // nullptr: passes
    };
    // With nokaslr the virtual address is KERNEL_LINK_PHYS, so this footprint ends exactly at the
    // mapping limit and is the largest that passes.
    const uint64_t fits = boot::KERNEL_MAPPING_SIZE - boot::KERNEL_LINK_PHYS;
    // The rows pair values on both sides of a limit: the decompressor must lie below 2^46, with
    // 2^46 itself refused, whereas a kernel ending exactly at 1 GiB is still accepted.
    const check_case cases[] = {
        {"output 1 MiB off a 2 MiB boundary", OUTPUT + 0x100000, 0x1c00000, 0x1000000,
         "Destination physical address inappropriately aligned"},
        {"decompressor at 2^46", OUTPUT, 0x1c00000, uint64_t{1} << 46, "Destination address too large"},
        {"decompressor just below 2^46", OUTPUT, 0x1c00000, (uint64_t{1} << 46) - 0x1000, nullptr},
        {"virt + needed = 1 GiB", OUTPUT, fits, 0x1000000, nullptr},
        {"virt + needed = 1 GiB + 2 MiB", OUTPUT, fits + MiB2, 0x1000000,
         "Destination virtual address is beyond the kernel mapping area"},
    };
    for (const auto& c : cases) {
        // Also forgets the unpack recorded by a passing row, which would otherwise fail the check
        // for a halted one.
        SetUp();
        fake::extract().payload.desc.kernel_footprint = c.footprint;
        fake::extract().decompressor_address = c.decompressor;
        if (c.message == nullptr) {
            EXPECT_EQ(run(c.output), c.output + 0x40) << c.what;
            continue;
        }
        // The fake halt throws so that control comes back to the test; the checks must stop the
        // driver before anything is unpacked.
        EXPECT_THROW(run(c.output), fake::halted) << c.what;
        EXPECT_FALSE(fake::extract().unpacked) << c.what;
        const std::string text = fake::console_text();
        const std::string tail = "\n\n" + std::string(c.message) + "\n\n -- System halted";
        // Compares the end of the console text, so the message must be the last thing printed
        // before the halt.
        EXPECT_TRUE(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            << c.what << ": " << text;
    }
}

// Firmware with an unaccepted-memory table (2 MiB units from 0, all
// unaccepted) in a TDX guest: the output buffer is accepted, nothing else.
TEST_F(Extract, AcceptsTheOutputBufferBeforeUnpacking) {
    constexpr uint64_t SYSTAB = 0x7f9ee018, CONFIG = 0x7f9ee818, TABLE = 0x7f9ef000;
    std::memcpy(&bp.efi_info.efi_loader_signature, "EL64", 4);
    bp.efi_info.efi_systab = static_cast<uint32_t>(SYSTAB);
    boot::efi_system_table_64_t systab{};
    systab.NumberOfTableEntries = 1;
    systab.ConfigurationTable = CONFIG;
    fake::phys_region(SYSTAB, sizeof systab);
    fake::phys_store(SYSTAB, systab);
    fake::phys_region(CONFIG, sizeof(boot::efi_config_table_64_t));
    fake::phys_store(CONFIG, boot::efi_config_table_64_t{boot::unaccepted_memory_table_guid, TABLE});
    fake::phys_region(TABLE, sizeof(boot::efi_unaccepted_memory) + 8);
    // The 8 bitmap bytes hold 64 bits of 2 MiB each and cover 0 to 128 MiB; the output buffer
    // starts at 16 MiB.
    fake::phys_store(TABLE, boot::efi_unaccepted_memory{1, MiB2, 0, 8});
    fake::phys_store(TABLE + sizeof(boot::efi_unaccepted_memory), ~uint64_t{0});
    // Marks the platform as already probed and found to be TDX, so acceptance takes the TDX path
    // without a probe of its own.
    boot::accept_platform_probed = boot::accept_platform_is_tdx = 1;

    run();
    const uint64_t needed = boot::output_buffer_size(fake::extract().payload.desc);
    // One call for the whole range is expected, neither one per 2 MiB unit nor one for the rest of
    // the bitmap.
    const std::vector<fake::accept_call> want = {{fake::accept_platform::tdx, OUTPUT, OUTPUT + needed}};
    EXPECT_EQ(fake::accept_calls(), want);
    ASSERT_TRUE(fake::extract().unpacked);
}

TEST_F(Extract, SpuriousNmiNoteComesBeforeTheTeardown) {
    boot::spurious_nmi_count = 3;
    // The comma operator runs the driver first and then copies the console, so this is the
    // complete output of the run.
    const std::string before = (run(), fake::console_text());
    const std::string note = "Spurious early NMIs ignored: 3\n";
    ASSERT_GE(before.size(), note.size());
    EXPECT_EQ(before.substr(before.size() - note.size()), note) << before;
    ASSERT_TRUE(fake::extract().console_at_drop);
    // The text captured at the teardown equals the complete output, so the note was already out by
    // then and nothing was printed afterwards.
    EXPECT_EQ(*fake::extract().console_at_drop, before) << "note printed before the IDT and GHCB go";
}

}  // namespace
