// Readers of a loader's setup_data chain on arbitrary chains, loops
// included: the stub's append (through setup_data_last) and the
// decompressor's lookup of the type-4 record's configuration tables.
//
// Input: records of 12 bytes each (at most 64): the successor's index
// (0xff ends the chain, else taken modulo the record count), the type
// (low 3 bits: 4 asks for SETUP_EFI, else type 0x100 + byte), a length
// byte, a pad byte and the 8-byte `tables` word of the payload.
//
// The chain must come out of the stub's append finite, with every record
// the walk from the start reaches exactly once, in order, and the new
// record last; the decompressor must answer with the first type-4 record
// the walk meets, or the system table's field when it meets none (or one
// too short to hold the field).

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "decompressor/tables/efi_tables.h"
#include "efi/tables.h"
#include "efistub/setup_data_chain.h"
#include "fake_phys.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t CHAIN_AT = 0x7f000000;
constexpr uint64_t SYSTAB_AT = 0x7e000000;
constexpr uint64_t SLOT = 0x40;
constexpr uint64_t SYSTAB_TABLES = 0x12345000;
constexpr size_t RECORD_INPUT = 12;

struct record_input {
    int next;  // -1: end
    uint32_t type;
    uint32_t len;
    uint64_t tables;
};

// One record: header, then room for an efi_setup_data payload.
struct slot {
    boot::setup_data header;
    uint8_t payload[SLOT - sizeof(boot::setup_data)];
};
static_assert(sizeof(slot) == SLOT);

void check_stub_append(const std::vector<record_input>& in, const std::vector<size_t>& order) {
    static slot records[65];
    boot::boot_params bp{};
    for (size_t i = 0; i < in.size(); ++i) {
        records[i] = {};
        records[i].header = {in[i].next < 0 ? 0 : reinterpret_cast<uintptr_t>(&records[in[i].next]), in[i].type,
                             in[i].len};
    }
    bp.hdr.setup_data = in.empty() ? 0 : reinterpret_cast<uintptr_t>(&records[0]);
    slot* added = &records[in.size()];
    *added = {};
    added->header.type = 0xabcd;
    efi::append_setup_data(&bp, &added->header);

    size_t seen = 0;
    for (uint64_t p = bp.hdr.setup_data; p != 0; ++seen) {
        check(seen <= order.size(), "the chain does not end after the appended record");
        const auto* r = reinterpret_cast<const slot*>(static_cast<uintptr_t>(p));
        if (seen < order.size())
            check(r == &records[order[seen]], "a reached record is missing or out of order");
        else
            check(r == added, "the appended record is not last");
        p = r->header.next;
    }
    check(seen == order.size() + 1, "the appended record is missing");
}

void check_efi_tables(const std::vector<record_input>& in, const std::vector<size_t>& order) {
    fake::reset_phys();
    uint8_t* chain = fake::phys_region(CHAIN_AT, SLOT * (in.size() ? in.size() : 1));
    for (size_t i = 0; i < in.size(); ++i) {
        slot s{};
        s.header = {in[i].next < 0 ? 0 : CHAIN_AT + SLOT * static_cast<uint64_t>(in[i].next), in[i].type, in[i].len};
        memcpy(s.payload + offsetof(boot::efi_setup_data, tables), &in[i].tables, 8);
        memcpy(chain + SLOT * i, &s, sizeof s);
    }
    efi::efi_system_table_64_t st{};
    st.ConfigurationTable = SYSTAB_TABLES;
    st.NumberOfTableEntries = 3;
    memcpy(fake::phys_region(SYSTAB_AT, sizeof st), &st, sizeof st);

    boot::boot_params bp{};
    memcpy(&bp.efi_info.efi_loader_signature, "EL64", 4);
    bp.efi_info.efi_systab = static_cast<uint32_t>(SYSTAB_AT);
    bp.hdr.setup_data = in.empty() ? 0 : CHAIN_AT;

    uint64_t want = SYSTAB_TABLES;
    for (size_t i : order) {
        if (in[i].type != boot::SETUP_EFI) continue;
        constexpr uint64_t need = offsetof(boot::efi_setup_data, tables) + 8;
        if (in[i].len >= need && in[i].tables != 0) want = in[i].tables;
        break;
    }
    uint64_t table = 0;
    uint32_t count = 0;
    check(boot::efi_config_table_location(&bp, &table, &count) == 0, "EL64 system table refused");
    check(table == want, "configuration tables not from the first type-4 record the walk meets");
    check(count == 3, "table count not from the system table");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t n = size / RECORD_INPUT < 64 ? size / RECORD_INPUT : 64;
    std::vector<record_input> in(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = data + i * RECORD_INPUT;
        in[i].next = p[0] == 0xff ? -1 : static_cast<int>(p[0] % n);
        in[i].type = (p[1] & 7) == 4 ? boot::SETUP_EFI : 0x100 + p[1];
        in[i].len = p[2];
        memcpy(&in[i].tables, p + 4, 8);
    }
    // The records a walk from the first reaches, each once, in order.
    std::vector<size_t> order;
    std::vector<bool> reached(n, false);
    for (int i = n ? 0 : -1; i >= 0 && !reached[i]; i = in[i].next) {
        reached[i] = true;
        order.push_back(static_cast<size_t>(i));
    }
    check_stub_append(in, order);
    check_efi_tables(in, order);
    fake::reset_phys();
    return 0;
}
