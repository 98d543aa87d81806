// The whole main sequence on the fake PC, up to the protected-mode jump.
#include "setup_arch.h"
#include "setup_test.h"

namespace {

constexpr uint32_t ALL = 0x07008169 | 0x178bfbff;

// Runs setup_main from start to jump on a PC that answers just enough BIOS services; drives and
// VESA stay unanswered.
class setup_sequence : public setup_test {
protected:
    void SetUp() override {
        setup_test::SetUp();
        set_cpu("GenuineIntel", 6, 0x55, ALL, 1u << 29);
        // Fills the global hdr, not setup_params.hdr: the sequence has to carry the header over
        // itself, and the tests check the copy.
        hdr.code32_start = 0x100000;
        hdr.loadflags = 0x81;
        hdr.heap_end_ptr = 0xfe00;
        hdr.setup_move_size = 0x8000;
        hdr.vid_mode = 0xffff;  // as the image carries it
        pc().bios = [](uint8_t v, bios_registers& r) {
            const uint32_t ax = r.eax & 0xffff;
            if (v == 0x15 && ax == 0xe820) {  // one entry
                e820_probe_buffer = {0, 0x9fc00, 1};
                r.eax = SMAP_SIGNATURE;
                // A continuation of 0 ends the map after this entry, so the probe makes a single
                // E820 call.
                r.ebx = 0;
                r.eflags &= ~EFLAGS_CF;
            } else if (v == 0x16 && ax >> 8 == 0x02) {
                r.eax = 0x20;
            } else if (v == 0x15 && ax == 0xe980) {
                r.eax = 0x47534943, r.ebx = 1, r.ecx = 2, r.edx = 3;
            } else if (v == 0x10 && ax >> 8 == 0x0f) {
                // AH holds 80 columns (0x50) and AL mode 3.
                r.eax = 0x5003;
            }
        };
        // The BIOS data area keeps the column count at 0x44a; the memory is otherwise zero, which
        // would give a screen without width.
        pc().memory[0x44a] = 80;
    }
    // The loader's command line.
    static void loader_cmdline(const std::string& text) {
        set_cmdline(0x20000, text);
        hdr.cmd_line_ptr = 0x20000;
    }
    std::vector<std::pair<uint16_t, uint8_t>> port_writes() const {
        std::vector<std::pair<uint16_t, uint8_t>> w;
        // Port 0x80 is the customary I/O delay port. Leaving it out keeps the expected list free
        // of the number of delays.
        for (auto p : pc().port_writes)
            if (p.first != 0x80) w.push_back(p);
        return w;
    }
    std::vector<std::pair<uint8_t, uint32_t>> bios_calls() const {
        std::vector<std::pair<uint8_t, uint32_t>> calls;
        // Teletype calls are dropped, since the screen text covers them, and EAX is cut to AX, the
        // part that selects the service.
        for (auto c : pc().bios_calls)
            if (!(c.first == 0x10 && (c.second >> 8) == 0x0e)) calls.emplace_back(c.first, c.second & 0xffff);
        return calls;
    }
};

TEST_F(setup_sequence, hands_over_in_protected_mode) {
    loader_cmdline("debug");
    // A refused CPU ends in the same exception, so the throw alone proves little; the recorded
    // jump target below shows that the handover was reached.
    EXPECT_THROW(setup_main(), setup_halted);
    EXPECT_EQ(pc().far_jump, std::make_pair(0x100000u, setup_arch::linear(&setup_params)));
    EXPECT_EQ(pc().screen, "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n");
    // The stack pointer less 0x400 is 0xec00, lower than 0xfe00 + 0x200 = 0x10000, and the lower
    // limit counts.
    EXPECT_EQ(setup_heap_end, 0xf000u - 0x400);  // below the stack, not heap_end_ptr + 0x200
    EXPECT_EQ(setup_params.hdr.cmd_line_ptr, 0x20000u);
    EXPECT_EQ(setup_params.hdr.heap_end_ptr, 0xfe00);
    EXPECT_EQ(setup_params.e820_entries, 1);
    EXPECT_EQ(setup_params.kbd_status, 0x20);
    EXPECT_EQ(setup_params.ist_info.signature, 0x47534943u);
    EXPECT_EQ(setup_params.ist_info.perf_level, 3u);
    EXPECT_EQ(setup_params.screen_info.orig_video_mode, 3);
    EXPECT_EQ(setup_params.screen_info.orig_video_cols, 80);
    // NMI off, coprocessor reset, interrupt controllers masked but the cascade
    EXPECT_EQ(port_writes(), (std::vector<std::pair<uint16_t, uint8_t>>{
                                 {0x70, 0x80}, {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}}));
    // The BIOS services in the order of the sequence (no drive answers).
    std::vector<std::pair<uint8_t, uint32_t>> want = {{0x15, 0xec00}, {0x15, 0xe820}, {0x15, 0xe801}, {0x15, 0x8800},
                                                      {0x16, 0x0200}, {0x16, 0x0305}, {0x15, 0xe980}};
    // All sixteen drive numbers are tried. A failed extensions check does not stop the sector
    // read, but the geometry and parameter calls are absent.
    for (unsigned d = 0x80; d <= 0x8f; ++d) {
        want.emplace_back(0x13, 0x4100);
        want.emplace_back(0x13, 0x0201);
    }
    // Video: text mode recorded, adapter and VESA probed (neither answers),
    // mode 3 set again for "normal", recorded, screen and cursor restored.
    want.insert(want.end(), {{0x10, 0x0300},
                             {0x10, 0x0f00},
                             {0x10, 0x1200},
                             {0x10, 0x4f00},
                             {0x10, 0x0f00},
                             {0x10, 0x0003},
                             {0x10, 0x0300},
                             {0x10, 0x0f00},
                             {0x10, 0x0200},
                             {0x10, 0x0300}});
    // Compares the whole list, so adding, dropping or reordering a BIOS call anywhere in the
    // sequence needs a matching change above.
    EXPECT_EQ(bios_calls(), want);
}

TEST_F(setup_sequence, ancient_loader_and_quiet_line) {
    hdr.loadflags = 0x01;  // no heap
    loader_cmdline("quiet");
    EXPECT_THROW(setup_main(), setup_halted);
    EXPECT_EQ(pc().screen, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    // Equal to the start of the heap, so nothing can be allocated. The warning appears despite
    // quiet, while the EDD message does not.
    EXPECT_EQ(setup_heap_end, 0x5a00u);
    for (auto c : bios_calls())
        EXPECT_NE(c, std::make_pair(uint8_t(0x13), uint32_t(0x0201))) << "MBR read without a heap";
    // A missing heap limits the stage but does not stop it: the jump is still made.
    EXPECT_NE(pc().far_jump.first, 0u);
}

TEST_F(setup_sequence, refused_cpu_halts_before_any_other_step) {
    // The last argument, 0, takes away long mode, so family 6 is reported as i686.
    set_cpu("GenuineIntel", 6, 0x0d, ALL, 0);
    EXPECT_THROW(setup_main(), setup_halted);
    EXPECT_EQ(pc().screen, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
                           "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    // The pair keeps its initial zeros, so the exception came from the halt and not from the jump.
    EXPECT_EQ(pc().far_jump, std::make_pair(0u, 0u));
    EXPECT_TRUE(bios_calls().empty());
}

}  // namespace
