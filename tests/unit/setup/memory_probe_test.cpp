// The three BIOS memory probes against a fake INT 15h.
#include <cstring>

#include "setup_test.h"
#include "type_names.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // case tables

namespace {

// A fake E820 service that checks its inputs and counts its calls. EBX is the continuation value
// and serves directly as the index of the entry to return.
struct e820_bios {
    unsigned entries;               // the BIOS's map
    int no_smap_at = -1;            // the answer (0-based) whose EAX lacks "SMAP"
    bool carry_after_last = false;  // ends with carry instead of EBX = 0
    unsigned calls = 0;
    std::vector<std::string> faults;

    void operator()(bios_registers& r) {
        // EDI must hold the low half of the probe buffer's host address, ES the data segment, and
        // ECX the 20-byte entry size. Faults are collected and compared at the end, so the probe
        // runs on and the message names the call.
        if (r.edi != uint32_t(reinterpret_cast<uintptr_t>(&e820_probe_buffer)) || r.es != pc().ds ||
            r.edx != SMAP_SIGNATURE || r.ecx != 20)
            faults.push_back("call " + std::to_string(calls) + ": bad ES:DI, EDX or ECX");
        const unsigned i = r.ebx;
        ++calls;
        if (i >= entries) {  // asked past the end
            r.eflags |= EFLAGS_CF;
            return;
        }
        // Entry i starts at i MiB and has its own size, and its type cycles through 1 to 5, so a
        // skipped or repeated entry shows in the table.
        e820_probe_buffer = {uint64_t(i) << 20, 0x1000u + i, 1 + i % 5};
        // Carry is still cleared for the bad answer, so the probe has to notice the missing
        // signature itself.
        r.eax = int(i) == no_smap_at ? 0 : SMAP_SIGNATURE;
        // EBX 0 marks the last entry. With carry_after_last the probe is led to ask once more:
        // five entries take six calls.
        r.ebx = i + 1 < entries || carry_after_last ? i + 1 : 0;
        r.eflags &= ~EFLAGS_CF;
    }
};

struct e820_case {
    const char* name;
    e820_bios bios;
    unsigned stored;
    unsigned calls;
};

class memory_probe : public setup_test {};

TEST_F(memory_probe, e820_table) {
    // Not const, because the fake BIOS in a row updates its own counters. With 130 entries the
    // probe must stop asking when the table is full, after 128 calls.
    e820_case cases[] = {
        {"seven entries", {7}, 7, 7},
        {"ends with carry after the last entry", {5, -1, true}, 5, 6},
        {"130 entries: 128 stored", {130}, 128, 128},
        {"third answer without SMAP: the whole map is dropped", {7, 2}, 0, 3},
        {"BIOS without the service", {0}, 0, 1},
    };
    for (e820_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pc().bios = [&](uint8_t v, bios_registers& r) {
            // Other INT 15h services return their registers unchanged, so this test concerns the
            // E820 map alone.
            if (v == 0x15 && (r.eax & 0xffff) == 0xe820) c.bios(r);
        };
        probe_memory_map();
        EXPECT_EQ(c.bios.faults, std::vector<std::string>{});
        EXPECT_EQ(setup_params.e820_entries, c.stored);
        EXPECT_EQ(c.bios.calls, c.calls);
        for (unsigned i = 0; i < c.stored; ++i) {
            EXPECT_EQ(setup_params.e820_table[i].addr, uint64_t(i) << 20) << "entry " << i;
            EXPECT_EQ(fake::e820_kind{setup_params.e820_table[i].type}, fake::e820_kind{1 + i % 5}) << "entry " << i;
        }
    }
}

TEST_F(memory_probe, e801_and_88) {
    // AX and CX count KiB between 1 and 16 MiB, BX and DX 64 KiB blocks above. 0x3c00 KiB is the
    // full 15 MiB, so the two ranges join: 0x3c00 + 0x100 * 64 = 0x7c00. Below that there is a
    // hole before 16 MiB and the blocks are left out.
    struct {
        const char* name;
        uint32_t ax, bx, cx, dx;
        bool carry;
        uint32_t alt_mem_k;
    } cases[] = {
        {"full 15 MiB below 16 MiB: blocks above added", 0x3c00, 0x100, 0x3c00, 0x100, false, 0x7c00},
        {"CX/DX used when non-zero", 0x1000, 0, 0x3c00, 0x200, false, 0xbc00},
        {"AX/BX when CX and DX are 0", 0x3c00, 0x10, 0, 0, false, 0x4000},
        {"less than 15 MiB: AX alone", 0x2000, 0x100, 0, 0, false, 0x2000},
        {"bogus size above 15 MiB", 0x3c01, 0x100, 0, 0, false, 0},
        {"carry: no answer", 0x3c00, 0x100, 0, 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pc().bios = [&](uint8_t v, bios_registers& r) {
            if (v != 0x15) return;
            if ((r.eax & 0xffff) == 0xe801) {
                r.eax = c.ax, r.ebx = c.bx, r.ecx = c.cx, r.edx = c.dx;
                // Carry is set or cleared explicitly, so the result does not depend on the flag
                // the caller passed in.
                r.eflags = c.carry ? r.eflags | EFLAGS_CF : r.eflags & ~EFLAGS_CF;
            } else if ((r.eax & 0xff00) == 0x8800) {
                r.eax = 0xfc00;  // carry stays set: taken all the same
            }
        };
        probe_memory_map();
        EXPECT_EQ(setup_params.alt_mem_k, c.alt_mem_k);
        // The AH=88h answer is stored separately, whatever E801 returned.
        EXPECT_EQ(setup_params.screen_info.ext_mem_k, 0xfc00);
    }
}

}  // namespace
