/*
 * Checks how the early boot code finds the ACPI root pointer and gathers immovable memory from the
 * SRAT, using tables built byte by byte in faked physical memory. The builders nest: affinity
 * entries go into an SRAT, its address into a root table, and the root table's address into an
 * RSDP. The table-driven tests make a new fixture for each case, apply the case's changes and
 * compare the results as text. collect_immovable_memory returns a count and leaves the ranges in
 * the global boot::immovable_ranges, which has to be read before the next call.
 */
#include "decompressor/tables/acpi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;
using test::firmware;

// Zero prints as plain 0 without a prefix. Both sides of a comparison go through this function, so
// that makes no difference.
std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return text;
}

// Writes a value at a byte offset, aligned or not. The buffer grows with zeros when the value
// would end past it, and it does not shrink.
template <typename T>
void put(bytes& b, size_t at, const T& value) {
    if (b.size() < at + sizeof value) b.resize(at + sizeof value);
    std::memcpy(b.data() + at, &value, sizeof value);
}

// The byte sum modulo 256, which must be 0 over a valid ACPI table. The caller keeps n within b.
uint8_t sum(const bytes& b, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
    return s;
}

// An RSDP as a virtual machine's firmware writes it; `broken` spoils the
// 20-byte (1) or the 36-byte (2) checksum.
bytes rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt, int broken = 0) {
    // Revisions 0 and 1 have the short 20-byte form; later ones add a length, the XSDT address and
    // a second checksum.
    bytes b(revision > 1 ? 36 : 20, 0);
    std::memcpy(b.data(), "RSD PTR ", 8);
    std::memcpy(b.data() + 9, "BOCHS ", 6);
    b[15] = revision;
    put(b, 16, rsdt);
    if (revision > 1) {
        put(b, 20, uint32_t{36});
        put(b, 24, xsdt);
    }
    // The order matters. The second checksum covers all 36 bytes, including byte 8, so the first
    // has to be final before the second is computed. Each checksum byte is still 0 while its own
    // sum is taken.
    b[8] = static_cast<uint8_t>(-sum(b, 20));
    if (revision > 1) b[32] = static_cast<uint8_t>(-sum(b, 36));
    // The damage is done after both sums. Flipping byte 32 leaves the 20-byte sum valid, so value
    // 2 isolates the longer check.
    if (broken == 1) b[8] ^= 1;
    if (broken == 2) b[32] ^= 1;
    return b;
}

// A system description table with a checksummed header.
bytes sdt(const char* signature, const bytes& body, uint32_t length_override = 0) {
    bytes b(36, 0);
    std::memcpy(b.data(), signature, 4);
    b[8] = 1;
    std::memcpy(b.data() + 10, "BOCHS ", 6);
    std::memcpy(b.data() + 16, "BXPC    ", 8);
    put(b, 24, uint32_t{1});
    std::memcpy(b.data() + 28, "BXPC", 4);
    put(b, 32, uint32_t{1});
    b.insert(b.end(), body.begin(), body.end());
    // The length has to be in place before the checksum below, which covers it.
    put(b, 4, length_override != 0 ? length_override : static_cast<uint32_t>(b.size()));
    b[9] = static_cast<uint8_t>(-sum(b, b.size()));
    return b;
}

// The entry type sets the width: 8-byte addresses for an XSDT, 4-byte ones for an RSDT.
template <typename Entry>
bytes root_body(const std::vector<Entry>& entries) {
    bytes b;
    for (size_t i = 0; i < entries.size(); ++i) put(b, i * sizeof(Entry), entries[i]);
    return b;
}

struct srat_mem {
    uint64_t base;
    uint64_t length;
    uint32_t flags;
};

// A memory affinity entry has type 1 and 40 bytes, with the domain at offset 2, the base at 8, the
// length at 16 and the flags at 28.
bytes mem_affinity(const srat_mem& m, uint32_t domain = 0) {
    bytes b(40, 0);
    b[0] = 1;
    b[1] = 40;
    put(b, 2, domain);
    put(b, 8, m.base);
    put(b, 16, m.length);
    put(b, 28, m.flags);
    return b;
}

// A 16-byte entry of type 0. The code under test has to step over it by its own length byte to
// reach the memory entries.
bytes processor_affinity(uint8_t apic_id) {
    bytes b(16, 0);
    b[0] = 0;
    b[1] = 16;
    b[3] = apic_id;
    put(b, 4, uint32_t{1});
    return b;
}

bytes srat(const std::vector<bytes>& subtables) {
    // Twelve bytes come between the 36-byte header and the first entry, so entries start at offset
    // 48 of the table.
    bytes body(12, 0);
    put(body, 0, uint32_t{1});
    for (const auto& s : subtables) body.insert(body.end(), s.begin(), s.end());
    return sdt("SRAT", body);
}

constexpr uint32_t ENABLED = 1;
constexpr uint32_t HOT_PLUGGABLE = 2;

// ACPI tables near the top of a 2 GiB guest's memory.
constexpr uint64_t TABLES = 0x7ffe0000;
constexpr uint64_t TABLES_SIZE = 0x20000;
constexpr uint64_t RSDP_AT = TABLES;
constexpr uint64_t XSDT_AT = TABLES + 0x100;
constexpr uint64_t RSDT_AT = TABLES + 0x200;
constexpr uint64_t FACP_AT = TABLES + 0x1000;
constexpr uint64_t APIC_AT = TABLES + 0x1200;
constexpr uint64_t SRAT_AT = TABLES + 0x2000;    // through the XSDT
// The two SRATs describe different memory, so the ranges returned show which root table was
// followed.
constexpr uint64_t SRAT_B_AT = TABLES + 0x3000;  // through the RSDT
constexpr uint64_t ALT_RSDP = 0x5000;            // a revision-0 RSDP in a 20-byte region

// What guest_srat must yield: the hot-pluggable range at 0x100000000 and the empty one at
// 0x180000000 are missing, while the one at 0x200000000 is present although its flags are 0.
const std::vector<boot::mem_region> SRAT_RANGES = {{0, 0xa0000}, {0x100000, 0x7ff00000}, {0x200000000, 0x40000000}};
const std::vector<boot::mem_region> SRAT_B_RANGES = {{0x1000000, 0x1000000}};

// A guest with two NUMA nodes: a hot-pluggable range, a zero-length one and
// one without the enabled bit (which still counts).
bytes guest_srat() {
    return srat({processor_affinity(0), processor_affinity(1), mem_affinity({0, 0xa0000, ENABLED}),
                 mem_affinity({0x100000, 0x7ff00000, ENABLED}),
                 mem_affinity({0x100000000, 0x80000000, ENABLED | HOT_PLUGGABLE}, 1),
                 mem_affinity({0x180000000, 0, ENABLED}, 1), mem_affinity({0x200000000, 0x40000000, 0}, 1)});
}

struct acpi_fixture : firmware {
    acpi_fixture() {
        fake::phys_region(TABLES, TABLES_SIZE);
        write(RSDP_AT, rsdp(2, static_cast<uint32_t>(RSDT_AT), XSDT_AT));
        // The zero entry stands before the SRAT's address, so the walk has to pass over it and not
        // take it as the end of the list.
        write(XSDT_AT, sdt("XSDT", root_body<uint64_t>({FACP_AT, APIC_AT, 0, SRAT_AT})));
        write(RSDT_AT, sdt("RSDT", root_body<uint32_t>({FACP_AT, APIC_AT, SRAT_B_AT})));
        write(FACP_AT, sdt("FACP", bytes(80, 0)));
        write(APIC_AT, sdt("APIC", bytes(40, 0)));
        write(SRAT_AT, guest_srat());
        write(SRAT_B_AT, srat({mem_affinity({0x1000000, 0x1000000, ENABLED})}));
        fake::phys_region(ALT_RSDP, 20);
        // A short RSDP that knows just the RSDT. Cases reach it through the loader value or
        // through acpi_rsdp= on the command line.
        write(ALT_RSDP, rsdp(0, static_cast<uint32_t>(RSDT_AT), 0));
        // By default the loader hands over the revision-2 RSDP; cases that need another or none
        // overwrite this in their setup.
        bp.acpi_rsdp_addr = RSDP_AT;
    }
    static void write(uint64_t at, const bytes& b) { fake::phys_write(at, b.data(), b.size()); }
};

// The setup runs on a complete fixture, after the command line is set, so it can replace single
// tables or the loader value.
struct srat_case {
    const char* what;
    const char* cmdline;  // nullptr: no command line
    std::function<void(acpi_fixture&)> setup;
    std::vector<boot::mem_region> ranges;
};

std::string shown(const std::vector<boot::mem_region>& ranges) {
    std::string s;
    for (const auto& r : ranges) s += "[" + hex(r.start) + " +" + hex(r.size) + "] ";
    return s;
}

TEST(Acpi, ImmovableMemoryFromSrat) {
    const auto none = [](acpi_fixture&) {};
    // Options must match as whole words, which the forms with an extra letter check. A bad
    // acpi_rsdp= value falls back to the loader's RSDP, so those cases expect SRAT_RANGES. The
    // overlong one spells the same 0x5000 that works in the shorter forms, so its length alone
    // causes the fallback.
    const srat_case cases[] = {
        {"XSDT of a revision-2 RSDP", nullptr, none, SRAT_RANGES},
        {"acpi=rsdt picks the RSDT", "quiet acpi=rsdt", none, SRAT_B_RANGES},
        {"acpi=rsdtx is not rsdt", "acpi=rsdtx", none, SRAT_RANGES},
        {"acpi=off", "console=ttyS0 acpi=off", none, {}},
        {"acpi=offx is not off", "acpi=offx", none, SRAT_RANGES},
        {"revision-0 RSDP uses the RSDT", nullptr, [](acpi_fixture& f) { f.bp.acpi_rsdp_addr = ALT_RSDP; },
         SRAT_B_RANGES},
        {"revision-2 RSDP without XSDT", nullptr,
         [](acpi_fixture& f) { f.write(RSDP_AT, rsdp(2, static_cast<uint32_t>(RSDT_AT), 0)); }, SRAT_B_RANGES},
        {"acpi_rsdp= with 0x", "acpi_rsdp=0x5000", none, SRAT_B_RANGES},
        {"acpi_rsdp= bare hex", "acpi_rsdp=5000", none, SRAT_B_RANGES},
        {"acpi_rsdp= with +0x", "acpi_rsdp=+0x5000", none, SRAT_B_RANGES},
        {"acpi_rsdp= without a loader value", "acpi_rsdp=0x5000", [](acpi_fixture& f) { f.bp.acpi_rsdp_addr = 0; },
         SRAT_B_RANGES},
        {"acpi_rsdp=0 falls back", "acpi_rsdp=0", none, SRAT_RANGES},
        {"empty acpi_rsdp= falls back", "acpi_rsdp=", none, SRAT_RANGES},
        {"acpi_rsdp= with junk falls back", "acpi_rsdp=0x5000z", none, SRAT_RANGES},
        {"acpi_rsdp= too long for its buffer falls back", "acpi_rsdp=+0x0000000000000005000", none, SRAT_RANGES},
        {"no RSDP at all", "acpi_rsdp=0", [](acpi_fixture& f) { f.bp.acpi_rsdp_addr = 0; }, {}},
        {"RSDT of 36 + 3 bytes has no entry",
         "acpi=rsdt",
         [](acpi_fixture& f) { f.write(RSDT_AT, sdt("RSDT", bytes(3, 0))); },
         {}},
        {"root table without SRAT",
         nullptr,
         [](acpi_fixture& f) {
             // The RSDT still leads to an SRAT here, yet nothing is expected: once the XSDT is
             // chosen, the RSDT is not tried as a second source.
             f.write(XSDT_AT, sdt("XSDT", root_body<uint64_t>({FACP_AT, APIC_AT})));
         },
         {}},
        {"zero-length subtable drops what was found",
         nullptr,
         [](acpi_fixture& f) {
             // The last entry has length byte 0, so a walk that steps by length would stay on it
             // forever. The expected answer is no ranges at all, although two good ones come
             // before it.
             f.write(SRAT_AT, srat({mem_affinity({0, 0xa0000, ENABLED}), mem_affinity({0x100000, 0x100000, ENABLED}),
                                    bytes{3, 0, 0, 0}}));
         },
         {}},
    };
    for (const auto& c : cases) {
        acpi_fixture f;
        if (c.cmdline != nullptr) f.set_cmdline(c.cmdline);
        c.setup(f);
        // Fills the array with a marker, so that ranges left by an earlier case cannot pass for
        // new results.
        std::memset(boot::immovable_ranges, 0xee, sizeof boot::immovable_ranges);
        const int n = boot::collect_immovable_memory();
        // A negative count is treated like 0, so this test does not tell an error return from an
        // empty result.
        std::vector<boot::mem_region> got(boot::immovable_ranges, boot::immovable_ranges + (n > 0 ? n : 0));
        EXPECT_EQ(shown(got), shown(c.ranges)) << c.what;
    }
}

TEST(Acpi, ImmovableRangeLimit) {
    // Counts around the size of the range array. A table with exactly MAX_IMMOVABLE_RANGES entries
    // already gives 0 and not a shortened list.
    for (const unsigned count : {2047u, 2048u, 2049u}) {
        acpi_fixture f;
        std::vector<bytes> subtables;
        // Entry i covers the 1 GiB starting at i GiB. The ranges touch, so getting the full count
        // back also shows that neighbours are not merged. The start needs 64 bits, since it passes
        // 4 GiB at i = 4.
        for (unsigned i = 0; i < count; ++i) subtables.push_back(mem_affinity({uint64_t{i} << 30, 1u << 30, ENABLED}));
        const bytes big = srat(subtables);
        constexpr uint64_t BIG_AT = 0x10000000;
        // The table takes 48 + 40 * count bytes, 81968 for 2048 entries, and gets a region of its
        // own, apart from the fixture's tables.
        fake::phys_region(BIG_AT, big.size());
        f.write(BIG_AT, big);
        f.write(XSDT_AT, sdt("XSDT", root_body<uint64_t>({FACP_AT, BIG_AT})));
        const int n = boot::collect_immovable_memory();
        if (count < boot::MAX_IMMOVABLE_RANGES) {
            ASSERT_EQ(n, static_cast<int>(count));
            // Looking at the last range shows that the array was filled to the end of the count.
            EXPECT_EQ(boot::immovable_ranges[count - 1].start, uint64_t{count - 1} << 30);
        } else {
            EXPECT_EQ(n, 0) << count << " ranges";
        }
    }
}

TEST(Acpi, TruncatedSratStaysInsideTheTable) {
    // The last memory entry claims 40 bytes, but the table ends 20 bytes
    // into it, which is also where the memory ends.
    acpi_fixture f;
    bytes body(12, 0);
    const bytes first = mem_affinity({0, 0xa0000, ENABLED});
    body.insert(body.end(), first.begin(), first.end());
    const bytes cut = mem_affinity({0x100000, 0x100000, ENABLED});
    // The entry's length byte still says 40. The table is 36 + 12 + 40 + 20 = 108 bytes long, and
    // its header length and checksum agree with that, so the cut entry is the sole defect.
    body.insert(body.end(), cut.begin(), cut.begin() + 20);
    const bytes table = sdt("SRAT", body);
    constexpr uint64_t CUT_AT = 0x10000000;
    // The region ends with the table, so reading the entry's missing 20 bytes would leave the
    // memory set up here.
    fake::phys_region(CUT_AT, table.size());
    f.write(CUT_AT, table);
    f.write(XSDT_AT, sdt("XSDT", root_body<uint64_t>({CUT_AT})));
    // The complete first entry is given up as well; a damaged table yields nothing rather than a
    // part of its ranges.
    EXPECT_EQ(boot::collect_immovable_memory(), 0);
}

// Legacy BIOS memory: the data area with the EBDA segment word, a 1 KiB
// EBDA at 0x9fc00 and the read-only area 0xe0000-0xfffff.
// Low memory with the EBDA at 0x9fc00 and the BIOS area, each with the 20
// bytes that follow it (what a candidate at the last step checks).
struct bios_fixture : firmware {
    bios_fixture() {
        fake::phys_region(0, 0x1000);
        // The last step of the 1 KiB area is 0x9fff0. A 36-byte RSDP there ends at 0xa0014,
        // exactly where this region ends.
        fake::phys_region(0x9fc00, 0x400 + 20);
        fake::phys_region(0xe0000, 0x20000 + 20);
        ebda(0x9fc0);
    }
    // The word at 0x40e holds a real-mode segment; shifted left by 4 it gives the address, so
    // 0x9fc0 means 0x9fc00.
    static void ebda(uint16_t segment) { fake::phys_store<uint16_t>(0x40e, segment); }
    static void write(uint64_t at, const bytes& b) { fake::phys_write(at, b.data(), b.size()); }
};

// A result of 0 means that no RSDP is found.
struct rsdp_case {
    const char* what;
    std::function<void(bios_fixture&)> setup;
    uint64_t result;
};

TEST(Acpi, FindRsdp) {
    using test::config_entry;
    // Makes a setup function from a list of configuration table entries. The list is captured by
    // value because the returned function runs later, after the argument is gone.
    const auto efi_with = [](std::vector<config_entry> entries) {
        return [entries](bios_fixture& f) { f.place_efi64(0x7f9ee018, 0x7f9ee818, entries); };
    };
    const rsdp_case cases[] = {
        {"loader value, even where nothing is",
         [](bios_fixture& f) {
             f.bp.acpi_rsdp_addr = 0x12345678;
             f.set_efi("EL64", 0);  // would be fatal if looked at
             f.set_cmdline("acpi=off");
         },
         0x12345678},
        {"UEFI: ACPI 2.0 wins over an earlier 1.0 entry",
         efi_with({{test::SMBIOS_TABLE_GUID, 0x7f9b5000},
                   {efi::ACPI_TABLE_GUID, 0x7fb7e000},
                   {efi::ACPI_20_TABLE_GUID, 0x7fb7e014}}),
         0x7fb7e014},
        {"UEFI: ACPI 1.0 alone", efi_with({{test::HOB_LIST_GUID, 1}, {efi::ACPI_TABLE_GUID, 0x7fb7e000}}), 0x7fb7e000},
        {"UEFI without ACPI entries falls back to the BIOS scan",
         [&](bios_fixture& f) {
             // Builds the setup and runs it at once on f, so that a BIOS-area RSDP can be added to
             // the same case.
             efi_with({{test::SMBIOS_TABLE_GUID, 0x7f9b5000}})(f);
             f.write(0xf5a30, rsdp(0, 0x7fe1000, 0));
         },
         0xf5a30},
        {"UEFI without ACPI and nothing in the BIOS areas", efi_with({{test::SMBIOS_TABLE_GUID, 0x7f9b5000}}), 0},
        {"32-bit UEFI",
         [](bios_fixture& f) {
             f.place_efi32(0x3f8e0000, 0x3f8e1000, {{efi::ACPI_TABLE_GUID, 0x3f7e0000}});
         },
         0x3f7e0000},
        {"EBDA before the BIOS area",
         [](bios_fixture& f) {
             // Both RSDPs are valid, so the result shows the order of the search and not a
             // difference in quality.
             f.write(0x9fd40, rsdp(2, 0x7fe1000, 0x7fe1100));
             f.write(0xf5a30, rsdp(2, 0x7fe1000, 0x7fe1100));
         },
         0x9fd40},
        {"EBDA segment 0x40 is skipped",
         [](bios_fixture& f) {
             f.ebda(0x40);
             // The scan of the BIOS area must still run when the EBDA is skipped; the RSDP lies at
             // 0xe1230.
             f.write(0xe0000 + 0x1230, rsdp(0, 0x7fe1000, 0));
         },
         0xe1230},
        {"EBDA segment 0x3f is skipped",
         [](bios_fixture& f) {
             f.ebda(0x3f);
             // Segment 0x3f means address 0x3f0, where this valid RSDP lies. Getting 0 shows that
             // the area was not searched.
             f.write(0x3f0, rsdp(0, 0x7fe1000, 0));
         },
         0},
        {"EBDA segment 0x41 is scanned",
         [](bios_fixture& f) {
             f.ebda(0x41);
             // Segment 0x41 means 0x410, the lowest EBDA start that these cases expect to be
             // searched.
             f.write(0x410, rsdp(0, 0x7fe1000, 0));
         },
         0x410},
        {"bad 20-byte checksum: the scan goes on at the next step",
         [](bios_fixture& f) {
             f.write(0xe0000, rsdp(0, 0x7fe1000, 0, 1));
             // This RSDP overlaps the last four bytes of the one before it, whose 20-byte sum
             // stays wrong with the new bytes.
             f.write(0xe0010, rsdp(0, 0x7fe1000, 0));
         },
         0xe0010},
        {"revision 1 needs only the 20-byte checksum",
         [](bios_fixture& f) {
             bytes b = rsdp(1, 0x7fe1000, 0);
             // Sixteen bytes of 0xff add 0xf0 to the sum, so a check over 36 bytes would reject
             // this RSDP.
             b.resize(36, 0xff);  // stray bytes where a longer RSDP has its tail
             f.write(0xe4000, b);
         },
         0xe4000},
        {"revision 2 with a bad 36-byte checksum is passed over",
         [](bios_fixture& f) {
             // The first 20 bytes still sum to 0 here, so the longer checksum alone has to rule
             // this candidate out.
             f.write(0x9fc00, rsdp(2, 0x7fe1000, 0x7fe1100, 2));
             f.write(0xf0000, rsdp(2, 0x7fe1000, 0x7fe1100));
         },
         0xf0000},
        {"not on a 16-byte step", [](bios_fixture& f) { f.write(0xe0008, rsdp(0, 0x7fe1000, 0)); }, 0},
        // The last 16-byte steps are candidates; their checked bytes run
        // past the area.
        {"revision 0 at the last step of the BIOS area",
         [](bios_fixture& f) { f.write(0xffff0, rsdp(0, 0x7fe1000, 0)); }, 0xffff0},
        {"revision 2 at the second-last step of the BIOS area",
         [](bios_fixture& f) { f.write(0xfffe0, rsdp(2, 0x7fe1000, 0x7fe1100)); }, 0xfffe0},
        {"revision 0 at EBDA + 0x3f0", [](bios_fixture& f) { f.write(0x9fff0, rsdp(0, 0x7fe1000, 0)); }, 0x9fff0},
        {"revision 2 at EBDA + 0x3e0", [](bios_fixture& f) { f.write(0x9ffe0, rsdp(2, 0x7fe1000, 0x7fe1100)); },
         0x9ffe0},
        {"revision 2 at EBDA + 0x3f0, before one in the BIOS area",
         [](bios_fixture& f) {
             // The EBDA candidate must win although its tail runs past the 1 KiB area; the second
             // RSDP would be returned if it were dropped.
             f.write(0x9fff0, rsdp(2, 0x7fe1000, 0x7fe1100));
             f.write(0xe0000, rsdp(2, 0x7fe1000, 0x7fe1100));
         },
         0x9fff0},
        {"the step at the end of the BIOS area is outside it",
         [](bios_fixture& f) { f.write(0x100000, rsdp(0, 0x7fe1000, 0)); }, 0},
    };
    for (const auto& c : cases) {
        bios_fixture f;
        c.setup(f);
        uint64_t got = 0;
        // The fake turns a system halt into an exception. Catching it here reports the case
        // together with its console text and lets the remaining cases run.
        EXPECT_NO_THROW(got = boot::find_acpi_rsdp()) << c.what << "\n" << fake::console_text();
        EXPECT_EQ(hex(got), hex(c.result)) << c.what;
    }
}

TEST(Acpi, FindRsdpHaltsWhenUefiTablesAreMissing) {
    struct fatal_case {
        const char* what;
        std::function<void(bios_fixture&)> setup;
        const char* message;
    };
    const fatal_case cases[] = {
        {"no system table", [](bios_fixture& f) { f.set_efi("EL64", 0); },
         "EFI support advertised, but unable to locate system table."},
        {"configuration table address 0", [](bios_fixture& f) { f.place_efi64(0x7f9ee018, 0, {}); },
         "EFI config table not found."},
        {"32-bit, configuration table address 0", [](bios_fixture& f) { f.place_efi32(0x3f8e0000, 0, {}); },
         "EFI config table not found."},
    };
    for (const auto& c : cases) {
        bios_fixture f;
        c.setup(f);
        EXPECT_THROW((void)boot::find_acpi_rsdp(), fake::halted) << c.what;
        // The whole console text is compared, so extra output fails the test too. Each fixture
        // therefore has to start with an empty console.
        EXPECT_EQ(fake::console_text(), std::string("\n\n") + c.message + "\n\n -- System halted") << c.what;
    }
}

}  // namespace
