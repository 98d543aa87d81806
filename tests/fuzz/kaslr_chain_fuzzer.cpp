// The randomiser's walk of a loader's setup_data chain, on chains of any
// shape (loops included) over one large RAM entry: every record it
// reaches, and the data an indirect record names, must stay clear of the
// kernel's slots.
//
// Input: records of 16 bytes each (at most 32): the successor's index
// (0xff ends the chain, else taken modulo the record count), the type
// (bit 0: SETUP_INDIRECT, else 0x100 + byte), the record's place (u16, in
// 64 KiB steps from 16 MiB), its length (u32, modulo 64 MiB), and for an
// indirect record the named data's type byte (bit 0: SETUP_INDIRECT
// again), place (u16, 1 MiB steps) and length (u16, 64 KiB steps); a
// record whose place another one took already shares it.
//
// Checked: the search ends, every slot area lies inside the RAM entry and
// overlaps neither a reached record (header and data) nor the data of a
// reached indirect record whose named type is not itself indirect, and the
// chosen address is one of the slots.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "decompressor/mm/heap.h"
#include "decompressor/mm/kaslr.h"
#include "fake_arch.h"
#include "fake_console.h"
#include "fake_phys.h"
#include "fuzz_support.h"
#include "kaslr_fixture.h"
#include "kaslr_state.h"

namespace {

using namespace kaslr_fixture;

constexpr uint64_t RAM_END = 8ull << 30;
constexpr size_t RECORD_INPUT = 16;
constexpr size_t MAX_RECORDS = 32;
constexpr uint64_t RECORD_BYTES = sizeof(boot::setup_data) + sizeof(boot::setup_indirect);

boot::boot_params params;

struct record {
    int next;  // -1: end
    uint64_t at;
    boot::setup_data header;
    boot::setup_indirect indirect;
};

struct area {
    uint64_t start, end;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t n = size / RECORD_INPUT < MAX_RECORDS ? size / RECORD_INPUT : MAX_RECORDS;
    std::vector<record> records(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = data + i * RECORD_INPUT;
        record& r = records[i];
        r.next = p[0] == 0xff ? -1 : static_cast<int>(p[0] % n);
        uint16_t place, named_place, named_len;
        uint32_t len;
        memcpy(&place, p + 2, 2);
        memcpy(&len, p + 4, 4);
        memcpy(&named_place, p + 9, 2);
        memcpy(&named_len, p + 11, 2);
        r.at = OUTPUT + uint64_t{place} * 64 * 1024;
        const bool indirect = (p[1] & 1) != 0;
        r.header = {0, indirect ? boot::SETUP_INDIRECT : 0x100u + p[1], static_cast<uint32_t>(len % (64 * MiB))};
        if (indirect && (p[13] & 1) == 0)
            r.header.len = static_cast<uint32_t>(sizeof(boot::setup_indirect) + (len & 0xff));
        r.indirect = {(p[8] & 1) ? boot::SETUP_INDIRECT : 0x100u + p[8], 0, uint64_t{named_len} * 64 * 1024,
                      uint64_t{named_place} * MiB};
    }
    // One record per place: the first to take it.
    std::map<uint64_t, size_t> owner;
    for (size_t i = 0; i < n; ++i) owner.emplace(records[i].at, i);

    kaslr_fixture::reset_machine();
    for (auto& [at, i] : owner) {
        record& r = records[i];
        r.header.next = r.next < 0 ? 0 : records[r.next].at;
        uint8_t* bytes = fake::phys_region(at, RECORD_BYTES);
        memcpy(bytes, &r.header, sizeof r.header);
        memcpy(bytes + sizeof r.header, &r.indirect, sizeof r.indirect);
    }

    // What a walk from the first record reaches, each place once.
    std::vector<area> avoided;
    std::vector<bool> seen(n, false);
    for (int i = n ? static_cast<int>(owner[records[0].at]) : -1; i >= 0 && !seen[i];) {
        seen[i] = true;
        const record& r = records[i];
        avoided.push_back({r.at, end_of(r.at, sizeof r.header + r.header.len)});
        if (r.header.type == boot::SETUP_INDIRECT && r.header.len >= sizeof(boot::setup_indirect) &&
            r.indirect.type != boot::SETUP_INDIRECT)
            avoided.push_back({r.indirect.addr, end_of(r.indirect.addr, r.indirect.len)});
        i = r.next < 0 ? -1 : static_cast<int>(owner[records[r.next].at]);
    }

    params = {};
    params.hdr.init_size = IMAGE;
    params.hdr.setup_data = n ? records[0].at : 0;
    params.e820_entries = 1;
    params.e820_table[0] = {OUTPUT, RAM_END - OUTPUT, boot::E820_TYPE_RAM};
    boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&params);
    fake::reset_kaslr_state();

    uint64_t out = OUTPUT, virt = 0;
    boot::kaslr_choose_location(INPUT, 0, &out, IMAGE, &virt);

    check(boot::heap_count == 0, "heap not balanced");
    bool chosen_in_slot = out == OUTPUT;
    for (uint32_t i = 0; i < boot::slot_area_count; ++i) {
        const boot::slot_area& s = boot::slot_areas[i];
        const uint64_t end = s.addr + (s.num - 1) * 2 * MiB + IMAGE;
        check(s.addr >= OUTPUT && end <= RAM_END, "slot area outside the RAM entry");
        for (const area& a : avoided)
            check(a.end <= s.addr || end <= a.start || a.start == a.end,
                  "slot area overlaps a setup_data record or its data");
        if (out >= s.addr && out < s.addr + s.num * 2 * MiB && ((out - s.addr) & (2 * MiB - 1)) == 0)
            chosen_in_slot = true;
    }
    check(chosen_in_slot, "chosen address is not a slot");

    boot::boot_params_ptr = 0;
    fake::reset_phys();
    return 0;
}
