// The identity mapper's walk that maps each setup_data record, and the
// encrypted-guest set-up's lookup of the confidential-computing blob in the
// same chain, on chains of any shape (loops included).
//
// Input: records of 8 bytes each (at most 32): the successor's index (0xff
// ends the chain, else taken modulo the record count), the type (bit 0:
// SETUP_CC_BLOB, else 0x100 + byte), the record's place (u16, in 64 KiB
// steps from 64 MiB), its length (u24, modulo 16 MiB), and the blob choice
// (modulo 5: one of four valid blobs, or address 0); a record whose place
// another one took already shares it.
//
// Checked: both walks end; every record a walk from the first one reaches
// is mapped to itself, header and data; and the blob taken is the one the
// first SETUP_CC_BLOB record reached names (none if there is no such
// record or it names address 0).

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "decompressor/guest/sev.h"
#include "decompressor/guest/sev_operations.h"
#include "decompressor/mm/ident_map.h"
#include "decompressor/mm/paging_mode.h"
#include "fake_arch.h"
#include "fake_boot_image.h"
#include "fake_console.h"
#include "fake_phys.h"
#include "fuzz_support.h"

namespace {

constexpr size_t RECORD_INPUT = 8;
constexpr size_t MAX_RECORDS = 32;
constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t RECORDS_FROM = 64 * MiB;
constexpr uint64_t BP = 0x7ff000;
constexpr uint64_t CMDLINE = 0x9ffc00;
constexpr uint64_t TABLES = 0x1f00000;
constexpr size_t BLOBS = 4;
constexpr uint64_t BLOB_AREA = 0x2000000;  // blob i at + i * 0x10000, its CPUID page 4 KiB above
constexpr uint64_t FRAME = 0x000ffffffffff000;

uint64_t blob_at(size_t i) { return BLOB_AREA + i * 0x10000; }

struct record {
    int next;  // -1: end
    uint64_t at;
    boot::cc_setup_data r;
};

// Whether addr is mapped to itself from top (4-level tables).
bool identity(uint64_t top, uint64_t addr) {
    uint64_t table = top;
    for (int level = 4; level >= 1; --level) {
        const unsigned shift = 12 + 9 * (level - 1);
        const uint64_t e = fake::phys_load<uint64_t>(table + ((addr >> shift) & 511) * 8);
        if (!(e & 1)) return false;
        if (level == 1 || (level <= 3 && (e & 0x80))) {
            const uint64_t size = uint64_t{1} << shift;
            return (e & FRAME & ~(size - 1)) == (addr & ~(size - 1));
        }
        table = e & FRAME;
    }
    return false;
}

// Four valid blobs, blob i with a CPUID table of i + 1 entries.
void place_blobs() {
    for (size_t i = 0; i < BLOBS; ++i) {
        fake::phys_region(blob_at(i), 0x2000);
        boot::cc_blob_sev_info blob{};
        blob.magic = boot::CC_BLOB_SEV_HDR_MAGIC;
        blob.cpuid_phys = blob_at(i) + 0x1000;
        blob.cpuid_len = 4096;
        fake::phys_store(blob_at(i), blob);
        fake::phys_store<uint32_t>(blob_at(i) + 0x1000, static_cast<uint32_t>(i + 1));
    }
}

void reset_machine() {
    fake::reset_phys();
    fake::reset_arch();
    fake::reset_boot_image();
    fake::console_reset();
    boot::encryption_mask = 0;
    boot::sev_status = 0;
    boot::snp_cpuid_copy = {};
    boot::boot_params_ptr = 0;
    boot::physical_address_mask = (uint64_t{1} << 52) - 1;
    boot::paging_five_level = false;
    boot::paging_top_shift = 39;
    boot::paging_p4d_entries = 1;
    fake::boot_image().image = {0x1000000, 0x1f21000, TABLES};
    fake::phys_region(TABLES, boot::BOOT_PAGE_TABLES_SIZE, 0xcc);
    fake::set_rmpadjust_handler([](uint64_t, uint64_t, uint64_t) { return 0u; });  // VMPL 0
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t n = size / RECORD_INPUT < MAX_RECORDS ? size / RECORD_INPUT : MAX_RECORDS;
    if (n == 0) return 0;
    std::vector<record> records(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = data + i * RECORD_INPUT;
        record& r = records[i];
        r.next = p[0] == 0xff ? -1 : static_cast<int>(p[0] % n);
        uint16_t place;
        uint32_t len = 0;
        memcpy(&place, p + 2, 2);
        memcpy(&len, p + 4, 3);
        r.at = RECORDS_FROM + uint64_t{place} * 64 * 1024;
        r.r = {};
        r.r.header.type = (p[1] & 1) ? boot::SETUP_CC_BLOB : 0x100u + p[1];
        r.r.header.len = len % (16 * MiB);
        const unsigned choice = p[7] % (BLOBS + 1);
        r.r.cc_blob_address = choice < BLOBS ? static_cast<uint32_t>(blob_at(choice)) : 0;
    }
    std::map<uint64_t, size_t> owner;
    for (size_t i = 0; i < n; ++i) owner.emplace(records[i].at, i);

    reset_machine();
    place_blobs();
    auto* bp = reinterpret_cast<boot::boot_params*>(fake::phys_region(BP, 0x1000));
    bp->hdr.cmd_line_ptr = static_cast<uint32_t>(CMDLINE);
    bp->hdr.setup_data = records[0].at;
    for (auto& [at, i] : owner) {
        record& r = records[i];
        r.r.header.next = r.next < 0 ? 0 : records[r.next].at;
        fake::phys_region(at, sizeof r.r);
        fake::phys_store(at, r.r);
    }

    // What a walk from the first record reaches, each place once, and the
    // first blob record among them.
    std::vector<size_t> reached;
    std::vector<bool> seen(n, false);
    int cc = -1;
    for (int i = static_cast<int>(owner[records[0].at]); i >= 0 && !seen[i];) {
        seen[i] = true;
        reached.push_back(i);
        if (cc < 0 && records[i].r.header.type == boot::SETUP_CC_BLOB) cc = i;
        i = records[i].next < 0 ? -1 : static_cast<int>(owner[records[records[i].next].at]);
    }

    // The blob lookup: CPUID reports SEV, the status word none of it.
    fake::set_cpuid(0x80000000, 0, {0x80000021, 0, 0, 0});
    fake::set_cpuid(0x8000001f, 0, {0x1000f, 0x140 | 47, 0, 0});
    fake::set_msr(x86::MSR_SEV_STATUS, 0);
    try {
        boot::sev_guest_setup(bp);
    } catch (const fake::halted&) {
        check(false, "the blob lookup halted on valid blobs");
    }
    const uint64_t want = cc < 0 ? 0 : records[cc].r.cc_blob_address;
    check(bp->cc_blob_address == want, "not the blob the first blob record names");
    const uint32_t want_count = want == 0 ? 0 : static_cast<uint32_t>((want - BLOB_AREA) / 0x10000 + 1);
    check(boot::snp_cpuid_copy.count == want_count, "the CPUID table not from the blob taken");

    // The identity map of everything the decompressor needs first.
    fake::set_cr(3, 0x8000000);
    bp->cc_blob_address = 0;
    try {
        boot::ident_maps_setup(bp);
    } catch (const fake::halted&) {
        check(false, "the identity map ran out of pages");
    }
    const uint64_t top = fake::cr(3);
    for (size_t i : reached) {
        const record& r = records[i];
        const uint64_t end = r.at + sizeof(boot::setup_data) + r.r.header.len;
        for (uint64_t a = r.at; a < end; a += 2 * MiB) check(identity(top, a), "a reached record not mapped");
        check(identity(top, end - 1), "the end of a reached record not mapped");
    }

    boot::boot_params_ptr = 0;
    fake::reset_phys();
    fake::reset_arch();
    return 0;
}
