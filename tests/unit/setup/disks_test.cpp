// The disk probe against fake INT 13h drives.
#include "setup_test.h"

namespace {

// What the fake INT 13h knows about one drive. The edd flag governs just the extensions check, so
// a drive can lack extensions and still have a readable first sector.
struct drive {
    bool edd;
    bool reads;  // the first sector can be read
    uint32_t signature;
    bool boot_flag;
};

class disk_probe : public setup_test {
protected:
    // Keyed by BIOS drive number, 0x80 for the first disk. SetUp does not clear these three
    // members, so a test that loops over rows must overwrite or clear what it depends on.
    std::map<uint8_t, drive> drives;
    std::map<uint8_t, uint16_t> sector_bytes;  // AH=48h answers; the other drives have 512-byte sectors
    std::vector<uint8_t> mbr_reads;

    void SetUp() override {
        setup_test::SetUp();
        // Bit 7 of loadflags tells the stage that heap_end_ptr is valid. Without it there is no
        // heap to hold the sector buffer and the first sectors are not read.
        setup_params.hdr.loadflags = 0x81;
        setup_params.hdr.heap_end_ptr = 0xfe00;
        // The hook clears carry on success and does not set it otherwise. An absent drive or
        // unknown call returns the registers as they came, so the failure shows only through a
        // carry flag the caller had set beforehand.
        pc().bios = [this](uint8_t v, bios_registers& r) {
            if (v != 0x13) return;
            const uint8_t dl = uint8_t(r.edx);
            auto it = drives.find(dl);
            const uint32_t ax = r.eax & 0xffff;
            // The extensions check is answered only for the magic 0x55aa, which comes back swapped
            // as 0xaa55. AH carries version 0x30 and CX the interface bits, 7.
            if (ax == 0x4100 && it != drives.end() && it->second.edd && (r.ebx & 0xffff) == 0x55aa) {
                r.ebx = 0xaa55, r.eax = 0x3000, r.ecx = 0x7, r.eflags &= ~EFLAGS_CF;
            } else if (ax == 0x4800 && sector_bytes.count(dl)) {
                // SI names a buffer on the stack of the code under test, so the host address has
                // to be rebuilt from the offset. Only the sector size is written; the other fields
                // stay as the caller left them.
                static_cast<boot::edd_device_params*>(caller_stack_buffer(r.esi))->bytes_per_sector = sector_bytes[dl];
                r.eflags &= ~EFLAGS_CF;
            } else if (ax >> 8 == 0x08 && it != drives.end()) {
                // CX is 0x4fd2: CH gives the low cylinder bits 0x4f, the top two bits of CL add
                // 0x300, and its low six bits give 18 sectors.
                r.ecx = 0x4f12 | 0xc0, r.edx = 0x0100 | dl, r.eflags &= ~EFLAGS_CF;  // cyl 0x34f, head 1, 18 spt
            } else if (ax == 0x0201) {
                // Logged before the drive is looked up, so reads of absent drives count as well.
                mbr_reads.push_back(dl);
                if ((r.ecx & 0xffff) != 1 || (r.edx & 0xff00) != 0 || r.es != pc().ds)
                    ADD_FAILURE() << "read of drive " << int(dl) << " not of cylinder 0, head 0, sector 1";
                if (it == drives.end() || !it->second.reads) return;
                const uint32_t at = (uint32_t(r.es) << 4) + (r.ebx & 0xffff);
                const uint32_t n = sector_bytes.count(dl) ? sector_bytes[dl] : 512;
                // The buffer must be aligned to the sector size as a linear address, and lie
                // inside the heap, which starts at 0x5a00.
                if (at % n != 0 || (r.ebx & 0xffff) < 0x5a00 || (r.ebx & 0xffff) + n > 0xfe00)
                    ADD_FAILURE() << "sector buffer at " << std::hex << at;
                // Fills the sector with a recognisable byte first, so leftovers of an earlier read
                // cannot pass for this drive's data.
                std::fill(pc().memory.begin() + at, pc().memory.begin() + at + n, 0xee);
                r.eflags &= ~EFLAGS_CF;
                // Carry is already clear at this point: the read succeeds, but a 256-byte sector
                // ends before the signature at 0x1b8.
                if (n < 0x200) return;  // too short for signature and flag
                for (int i = 0; i < 4; ++i) pc().memory[at + 0x1b8 + i] = uint8_t(it->second.signature >> (8 * i));
                pc().memory[at + 0x1fe] = it->second.boot_flag ? 0x55 : 0;
                pc().memory[at + 0x1ff] = it->second.boot_flag ? 0xaa : 0;
            }
        };
    }
};

TEST_F(disk_probe, seven_drives_six_records_all_signatures) {
    // Drives 0x80 to 0x86 exist, one more than there are EDD records. Only those up to 0x84 have
    // the 0x55 0xaa boot flag.
    for (uint8_t d = 0x80; d < 0x87; ++d) drives[d] = {true, true, 0x1000u + d, d <= 0x84};
    drives[0x8a] = {false, true, 0xabcd, false};  // no extensions, readable
    set_cmdline(0x20000, "edd=on");
    probe_disks();
    EXPECT_EQ(pc().screen, "Probing EDD (edd=off to disable)... ok\r\n");
    EXPECT_EQ(setup_params.eddbuf_entries, 6);
    for (unsigned i = 0; i < 6; ++i) {
        const boot::edd_info& e = setup_params.eddbuf[i];
        EXPECT_EQ(e.device, 0x80 + i);
        EXPECT_EQ(e.version, 0x30);
        EXPECT_EQ(e.interface_support, 7);
        EXPECT_EQ(e.legacy_max_cylinder, 0x34f);
        EXPECT_EQ(e.legacy_max_head, 1);
        EXPECT_EQ(e.legacy_sectors_per_track, 18);
        EXPECT_EQ(e.params.length, 74);
    }
    // One read for each number from 0x80 to 0x8f, whether or not a drive or its extensions are
    // there.
    EXPECT_EQ(mbr_reads.size(), 16u);
    // The count follows the last drive with a boot flag, 0x84, and gives 5. Signatures of later
    // drives are still stored, at index drive - 0x80, as the next lines check.
    EXPECT_EQ(setup_params.edd_mbr_sig_buf_entries, 0x84 - 0x80 + 1);
    EXPECT_EQ(setup_params.edd_mbr_sig_buffer[6], 0x1086u);
    EXPECT_EQ(setup_params.edd_mbr_sig_buffer[0xa], 0xabcdu);
    EXPECT_EQ(setup_params.edd_mbr_sig_buffer[7], 0u);  // no drive: nothing read
}

// The second drive's sector size from AH=48h places and sizes its read; a
// sector too short to hold a signature gives none, not the bytes of the
// first drive's read before it.
TEST_F(disk_probe, sector_sizes) {
    // Drive 0x80 keeps 512-byte sectors throughout, so the entry count is 2 when the second drive
    // yields a signature and 1 when its sector is too short.
    struct {
        uint16_t bytes;
        uint32_t signature;
        uint8_t entries;
    } cases[] = {{256, 0, 1}, {2048, 0x55667788, 2}, {4096, 0x55667788, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        SetUp();
        drives[0x80] = {true, true, 0x11223344, true};
        drives[0x81] = {true, true, 0x55667788, true};
        sector_bytes = {{0x81, c.bytes}};
        probe_disks();
        EXPECT_EQ(setup_params.eddbuf[1].params.bytes_per_sector, c.bytes);
        EXPECT_EQ(setup_params.edd_mbr_sig_buffer[0], 0x11223344u);
        EXPECT_EQ(setup_params.edd_mbr_sig_buffer[1], c.signature);
        EXPECT_EQ(setup_params.edd_mbr_sig_buf_entries, c.entries);
    }
}

TEST_F(disk_probe, options) {
    // skipmbr and skip both suppress the sector reads but keep the EDD records, while off
    // suppresses everything. The last row repeats off at an address that cannot be reached, so
    // neither of its words may take effect.
    struct {
        const char* line;
        uint32_t address;
        std::string text;
        size_t mbr_reads;
        bool probed;
    } cases[] = {
        {"edd=off", 0x20000, "", 0, false},
        {"edd=skipmbr", 0x20000, "Probing EDD (edd=off to disable)... ok\r\n", 0, true},
        {"edd=skip quiet", 0x20000, "", 0, true},
        {"quiet", 0x20000, "", 16, true},
        {"edd=off quiet", 0x100000, "Probing EDD (edd=off to disable)... ok\r\n", 16, true},  // out of reach
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        drives[0x80] = {true, true, 1, true};
        // SetUp leaves this log alone, and without clearing it the counts would add up over the
        // rows.
        mbr_reads.clear();
        set_cmdline(c.address, c.line);
        probe_disks();
        EXPECT_EQ(pc().screen, c.text);
        EXPECT_EQ(mbr_reads.size(), c.mbr_reads);
        EXPECT_EQ(setup_params.eddbuf_entries, c.probed ? 1 : 0);
        // The log includes teletype calls, so edd=off has to leave the BIOS entirely alone,
        // message included.
        EXPECT_EQ(pc().bios_calls.empty(), !c.probed);
    }
}

TEST_F(disk_probe, no_heap_no_mbr_reads) {
    // Bit 7 is clear, so there is no heap for a sector buffer. The EDD record must still be made,
    // as it does not need one.
    setup_params.hdr.loadflags = 0x01;
    drives[0x80] = {true, true, 1, true};
    probe_disks();
    EXPECT_TRUE(mbr_reads.empty());
    EXPECT_EQ(setup_params.eddbuf_entries, 1);
}

}  // namespace
