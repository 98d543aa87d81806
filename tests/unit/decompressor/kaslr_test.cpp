/*
 * Runs the choice of a kernel's physical and virtual address against fake firmware, CPU, timer and
 * console, and compares the result with values worked out by hand or by a separate model. A test
 * fills fw with memory entries, a command line or tables, calls run(), and then reads the returned
 * addresses and the globals the choice leaves behind: avoided areas, slot table, limit and console
 * text. Because those globals outlive a run, a test that makes several choices calls
 * reset_choice() before each one. The random draws are predicted by expected_random, which hashes
 * the boot_params block as it stands at the time of the call, so it has to see the same bytes as
 * the code under test.
 */
#include "decompressor/mm/kaslr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "decompressor/lib/cpu_features.h"
#include "decompressor/lib/port_io.h"
#include "decompressor/mm/heap.h"
#include "decompressor/tables/acpi.h"
#include "efi/types.h"
#include "fake_i8254.h"
#include "firmware_fixture.h"
#include "kaslr_state.h"

namespace boot {
// The comparisons and printers stand in namespace boot so that googletest finds them by
// argument-dependent lookup, also for elements inside a std::vector.
bool operator==(const slot_area& a, const slot_area& b) { return a.addr == b.addr && a.num == b.num; }
void PrintTo(const slot_area& s, std::ostream* os) {
    char text[64];
    std::snprintf(text, sizeof text, "{%#llx, %llu slots}", static_cast<unsigned long long>(s.addr),
                  static_cast<unsigned long long>(s.num));
    *os << text;
}
bool operator==(const mem_region& a, const mem_region& b) { return a.start == b.start && a.size == b.size; }
void PrintTo(const mem_region& r, std::ostream* os) {
    char text[64];
    std::snprintf(text, sizeof text, "[%#llx +%#llx)", static_cast<unsigned long long>(r.start),
                  static_cast<unsigned long long>(r.size));
    *os << text;
}
}  // namespace boot

namespace {

using boot::mem_region;
using boot::slot_area;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t OUTPUT = 16 * MiB;  // the head code's load address
constexpr uint64_t INPUT = 18 * MiB;   // the payload inside the running image
// With slots 2 MiB apart, a piece of S MiB holds (S - 8) / 2 + 1 slots for this image: 256 MiB
// gives 125 and 16 MiB gives 5.
constexpr uint64_t IMAGE = 8 * MiB;    // bytes the kernel needs
constexpr uint64_t VIRT_DEFAULT = 0x1000000;
// 64 TiB, the limit expected when neither the command line nor five-level paging changes it.
constexpr uint64_t LIMIT_4LEVEL = 1ull << 46;

// Console text is compared whole in many tests, so the line breaks in these messages count as
// well.
const std::string PHYS_OFF = "\n\nPhysical KASLR disabled: no suitable memory region!\n\n";
const std::string INVALID = "\n\nInvalid physical address chosen!\n\n\n";
const std::string NOKASLR = "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n";
const std::string HUGE_REPEAT = "\n\nRepeatedly set hugeTLB page size of 1G!\n\n\n";

// Rotates right by 7; the two shifts add up to 64, so no bit is lost.
uint64_t rotr7(uint64_t v) { return v >> 7 | v << 57; }

// The random source computed independently: banner and boot_params words,
// the hardware contribution, then the 128-bit fold.
uint64_t expected_random(const boot::boot_params& bp, uint64_t hardware) {
    uint64_t h = 0;
    // Takes whole 8-byte words; up to seven bytes left at the end of the banner do not enter the
    // hash.
    for (uint64_t i = 0; i + 8 <= boot::build_banner_size; i += 8) {
        uint64_t w;
        std::memcpy(&w, boot::build_banner + i, 8);
        h = rotr7(h) ^ w;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(&bp);
    // Covers the whole block, so any field changed between the draw and this call changes the
    // result. The size must be a multiple of 8, or the last copy would read past the block.
    for (size_t i = 0; i < sizeof bp; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        h = rotr7(h) ^ w;
    }
    // The hardware value enters after both hashes, so it is not rotated.
    h ^= hardware;
    // The 64 by 64 bit product keeps its full 128 bits; its two halves are then added, wrapping at
    // 2^64.
    const unsigned __int128 p = static_cast<unsigned __int128>(h) * 0x5d6008cbf3848dd3ull;
    return static_cast<uint64_t>(p) + static_cast<uint64_t>(p >> 64);
}

// Leaf 0 reports leaf 1 as the highest. In leaf 1, bit 30 of ECX announces RDRAND and bit 4 of EDX
// the TSC.
void cpu_with(bool rdrand, bool tsc) {
    fake::set_cpuid_leaf(0, {1, 0, 0, 0});
    fake::set_cpuid_leaf(1, {0x600, 0, rdrand ? 1u << 30 : 0u, tsc ? 1u << 4 : 0u});
}

// One record for chain(), which works out the next pointer itself from the order of the list.
struct setup_node {
    uint64_t at;
    uint32_t type;
    uint32_t len;                     // bytes after the 16-byte header
    boot::setup_indirect indirect{};  // used for type 0x80000000
};

struct srat_range {
    uint64_t base, length;
    bool hot_pluggable;
};

// Common ground for the tests here. The member fw is constructed before SetUp runs, and its
// constructor resets the fakes, so the CPU features and TSC set in SetUp stay in force for the
// test body.
class Kaslr : public ::testing::Test {
protected:
    void SetUp() override {
        reset_choice();
        boot::stub_opt_nosoftreserve = 0;
        fw.bp.hdr.init_size = IMAGE;
        cpu_with(false, true);
        fake::set_tsc(0x1234567, 0);  // a constant TSC keeps the draws reproducible
    }

    // The randomiser's state as the cleared image data leaves it, and a fresh heap.
    static void reset_choice() {
        // Neither fw.bp nor the fake physical memory is cleared here, so a test that loops over
        // cases empties the E820 table itself.
        fake::reset_kaslr_state();
        fake::console_reset();
    }

    // Appends one entry to the E820 table; the count is not checked against the table's room.
    void ram(uint64_t addr, uint64_t size, uint32_t type = boot::E820_TYPE_RAM) {
        fw.bp.e820_table[fw.bp.e820_entries++] = {addr, size, type};
    }

    // Stores the records as a linked list in fake physical memory and points the boot header at
    // the first. An empty list leaves a null head.
    void chain(const std::vector<setup_node>& nodes) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            const setup_node& n = nodes[i];
            fake::phys_region(n.at, 16 + n.len);
            // Each record points to the one after it, and 0 in the last ends the chain.
            const uint64_t next = i + 1 < nodes.size() ? nodes[i + 1].at : 0;
            fake::phys_store(n.at, boot::setup_data{next, n.type, n.len});
            // The indirect description directly follows the 16-byte header, so such a node needs a
            // len of at least 24.
            if (n.type == boot::SETUP_INDIRECT) fake::phys_store(n.at + 16, n.indirect);
        }
        fw.bp.hdr.setup_data = nodes.empty() ? 0 : nodes[0].at;
    }

    // An RSDP, an RSDT and an SRAT with the given memory ranges.
    void srat(const std::vector<srat_range>& ranges) {
        // chain() users also place a record at 0x9000, so one test should not use both helpers
        // with that address.
        constexpr uint64_t RSDP = 0x9000, RSDT = 0x9100, SRAT = 0xa000;
        uint8_t rsdp[20] = {};
        std::memcpy(rsdp, "RSD PTR ", 8);
        const uint32_t rsdt_at = RSDT;
        // Offset 16 holds the 32-bit RSDT address. The revision byte before it stays 0, which
        // marks the 20-byte ACPI 1.0 form without an XSDT.
        std::memcpy(rsdp + 16, &rsdt_at, 4);
        fake::phys_region(RSDP, sizeof rsdp);
        fake::phys_write(RSDP, rsdp, sizeof rsdp);

        // A 36-byte table header followed by a single 4-byte entry, the address of the SRAT.
        uint8_t rsdt[40] = {};
        std::memcpy(rsdt, "RSDT", 4);
        const uint32_t rsdt_len = sizeof rsdt, srat_at = SRAT;
        std::memcpy(rsdt + 4, &rsdt_len, 4);
        std::memcpy(rsdt + 36, &srat_at, 4);
        fake::phys_region(RSDT, sizeof rsdt);
        fake::phys_write(RSDT, rsdt, sizeof rsdt);

        // The first 48 bytes are the table header and the SRAT's reserved fields; each memory
        // affinity entry then takes 40 bytes.
        std::vector<uint8_t> t(48 + 40 * ranges.size());
        std::memcpy(t.data(), "SRAT", 4);
        const auto len = static_cast<uint32_t>(t.size());
        std::memcpy(t.data() + 4, &len, 4);
        for (size_t i = 0; i < ranges.size(); ++i) {
            uint8_t* e = t.data() + 48 + 40 * i;
            e[0] = boot::ACPI_SRAT_TYPE_MEMORY_AFFINITY;
            e[1] = 40;
            std::memcpy(e + 8, &ranges[i].base, 8);
            std::memcpy(e + 16, &ranges[i].length, 8);
            // Bit 0 marks the entry as enabled; a range that may be unplugged gets the
            // hot-pluggable bit on top.
            const uint32_t flags = 1 | (ranges[i].hot_pluggable ? boot::ACPI_SRAT_MEM_HOT_PLUGGABLE : 0);
            std::memcpy(e + 28, &flags, 4);
        }
        fake::phys_region(SRAT, t.size());
        fake::phys_write(SRAT, t.data(), t.size());
        fw.bp.acpi_rsdp_addr = RSDP;
    }

    // A UEFI memory map at 0x80000 with the given stride.
    void efi_map(const char* signature, const std::vector<efi::efi_memory_desc_t>& descs, uint32_t stride = 40) {
        constexpr uint64_t MAP = 0x80000;
        std::memcpy(&fw.bp.efi_info.efi_loader_signature, signature, 4);
        fw.bp.efi_info.efi_memmap = MAP;
        fw.bp.efi_info.efi_memdesc_size = stride;
        fw.bp.efi_info.efi_memmap_size = static_cast<uint32_t>(descs.size() * stride);
        // The address and sizes are already recorded, but no map is placed behind them. This lets
        // a case present a descriptor size too small to use.
        if (descs.empty() || stride < 40) return;
        fake::phys_region(MAP, descs.size() * stride, 0xee);
        // Descriptors lie stride bytes apart, not sizeof apart: with a stride of 48 the second one
        // starts at MAP + 48, and a reader stepping by 40 would miss it.
        for (size_t i = 0; i < descs.size(); ++i) fake::phys_store(MAP + i * stride, descs[i]);
    }

    struct result {
        uint64_t phys, virt;
    };
    // Passes both addresses in as the defaults and returns what the call left in them, so an
    // unchanged value means that half was not randomised.
    result run(uint64_t image = IMAGE, uint64_t output = OUTPUT, uint64_t input = INPUT) {
        uint64_t out = output, virt = VIRT_DEFAULT;
        boot::kaslr_choose_location(input, 0x123456, &out, image, &virt);
        return {out, virt};
    }

    // Copies the filled part of the slot table, so it can be compared with a list.
    static std::vector<slot_area> slots() { return {boot::slot_areas, boot::slot_areas + boot::slot_area_count}; }

    // Turns a draw into an address by counting through the areas in table order. With areas of 31
    // and 7 slots, draw 31 skips the first area and gives the start of the second. A draw beyond
    // the last slot gives 0.
    static uint64_t nth_slot(uint64_t r) {
        for (const slot_area& s : slots()) {
            if (r < s.num) return s.addr + r * 2 * MiB;
            r -= s.num;
        }
        return 0;
    }

    test::firmware fw;
};

// ---- memory options -------------------------------------------------------

struct option_case {
    const char* line;
    std::vector<mem_region> memmap;  // avoid_areas[4..] in order
    bool too_many;
    // Expected mem_limit: the lowest limit the options set, or LIMIT_4LEVEL where they set none.
    uint64_t limit;
    uint64_t gb_keep;
    // Counts the warnings after the first setting: giving 1G three times warns twice.
    int repeat_warnings;
};

void PrintTo(const option_case& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class KaslrOptions : public Kaslr, public ::testing::WithParamInterface<option_case> {};

// Runs the whole choice without any RAM, since what matters is the state left by the command line
// scan.
TEST_P(KaslrOptions, ScanRecordsRangesLimitsAndHugePages) {
    const option_case& c = GetParam();
    fw.set_cmdline(c.line);
    run();

    // The first four avoided areas are set aside for the payload window, initrd, command line and
    // boot_params, so memmap ranges start at index 4.
    std::vector<mem_region> recorded(boot::avoid_areas + 4, boot::avoid_areas + 4 + boot::memmap_count);
    EXPECT_EQ(recorded, c.memmap);
    // Unused places must stay zero, so that a rejected range leaves no trace.
    for (unsigned i = 4 + boot::memmap_count; i < 8; ++i) EXPECT_EQ(boot::avoid_areas[i], (mem_region{0, 0}));
    EXPECT_EQ(boot::memmap_too_many, c.too_many);
    EXPECT_EQ(boot::mem_limit, c.limit);
    EXPECT_EQ(boot::gb_pages_to_keep, c.gb_keep);

    int repeats = 0;
    // Moving on by one character from each hit finds the next message without counting the same
    // one twice.
    for (size_t at = 0; (at = fake::console_text().find(HUGE_REPEAT, at)) != std::string::npos; ++at) ++repeats;
    EXPECT_EQ(repeats, c.repeat_warnings);

    EXPECT_EQ(fw.cmdline, c.line) << "the line itself is never split";
    EXPECT_EQ(boot::heap_count, 0) << "the copy is released";
}

const mem_region R16{16 * MiB, MiB}, R32{32 * MiB, MiB}, R48{48 * MiB, MiB}, R64{64 * MiB, MiB};

// The rows fix the parser's rules. A memmap item with "$", "#" or "!" is avoided, one with "@" is
// ignored and a bare size lowers the limit. A fifth item after four recorded ranges sets the flag,
// whatever its kind. A mem= value that reads as 0 ends the scan, so later options have no effect,
// and so does a lone "--". A hugepages= count matters just after a hugepagesz= of 1 GiB, and the
// last such count wins.
INSTANTIATE_TEST_SUITE_P(
    Lines, KaslrOptions,
    ::testing::Values(
        option_case{"memmap=64M$0x100000000", {{4 * GiB, 64 * MiB}}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"memmap=1M#16M memmap=1M!32M", {R16, R32}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"memmap=2G", {}, false, 2 * GiB, 0, 0}, option_case{"memmap=64M$", {}, false, 64 * MiB, 0, 0},
        option_case{"memmap=64M@0x100000000", {}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"memmap=exactmap,64M$4G", {}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"memmap=1M$16M,exactmap,1M$32M", {R16}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"memmap=,1M$16M memmap=x", {}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"memmap=1M$16M,1M$32M,1M$48M,1M$64M", {R16, R32, R48, R64}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"memmap=1M$16M,1M$32M,1M$48M,1M$64M,1M$80M", {R16, R32, R48, R64}, true, LIMIT_4LEVEL, 0, 0},
        option_case{"memmap=1M$16M memmap=1M$32M,1M$48M memmap=1M$64M memmap=1M$80M",
                    {R16, R32, R48, R64},
                    true,
                    LIMIT_4LEVEL,
                    0,
                    0},
        option_case{"memmap=1M$16M,1M$32M,1M$48M,1M$64M,2G", {R16, R32, R48, R64}, true, LIMIT_4LEVEL, 0, 0},
        option_case{
            "memmap=1M$16M,1M$32M,1M$48M,1M$64M memmap=exactmap", {R16, R32, R48, R64}, true, LIMIT_4LEVEL, 0, 0},
        option_case{"mem=nopentium mem=4G", {}, false, 4 * GiB, 0, 0},
        option_case{"mem=4G mem=8G", {}, false, 4 * GiB, 0, 0},
        option_case{"mem memmap=1M$16M", {R16}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"mem=0 memmap=1M$16M", {}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"mem=abc memmap=1M$16M mem=1G", {}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"hugepages=2 hugepagesz=1G", {}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"hugepagesz=1G hugepages=2", {}, false, LIMIT_4LEVEL, 2, 0},
        option_case{"hugepagesz=1024M hugepages=0x3", {}, false, LIMIT_4LEVEL, 3, 0},
        option_case{"hugepagesz=1073741824 hugepages=1 hugepages=5", {}, false, LIMIT_4LEVEL, 5, 0},
        option_case{"hugepagesz=1G hugepagesz=2M hugepages=2", {}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"hugepagesz=1G hugepagesz=1G hugepages=1", {}, false, LIMIT_4LEVEL, 1, 1},
        option_case{"hugepagesz=1G hugepagesz=1G hugepagesz=1G", {}, false, LIMIT_4LEVEL, 0, 2},
        option_case{"default_hugepagesz=1G hugepages=4", {}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"  memmap=1M$16M -- memmap=1M$32M mem=1G", {R16}, false, LIMIT_4LEVEL, 0, 0},
        option_case{"--=x memmap=1M$16M", {R16}, false, LIMIT_4LEVEL, 0, 0}));

TEST_F(Kaslr, CommandLineCopyThatCannotBeAllocatedHalts) {
    fw.set_cmdline("memmap=1M$16M");
    // A heap base of 0 makes the allocation of the command line copy fail, and the halt surfaces
    // as an exception.
    boot::heap_base = 0;
    EXPECT_THROW(run(), fake::halted);
    EXPECT_EQ(fake::console_text(), "\n\nFailed to allocate space for tmp_cmdline\n\n -- System halted");
}

// ---- slot table -----------------------------------------------------------

struct slot_case {
    const char* name;
    std::vector<boot::boot_e820_entry> e820;
    std::string cmdline;
    // An empty region stands for no initrd; the size is passed in 32 bits, so it must stay below 4
    // GiB.
    mem_region initrd;
    std::vector<setup_node> nodes;
    std::vector<slot_area> expected;
};

void PrintTo(const slot_case& c, std::ostream* os) { *os << c.name; }

class KaslrSlots : public Kaslr, public ::testing::WithParamInterface<slot_case> {};

// Builds the memory, command line, initrd and setup_data of one row, runs the choice and compares
// the complete slot table, including its order.
TEST_P(KaslrSlots, TableHoldsOnlyCleanPiecesThatFitTheImage) {
    const slot_case& c = GetParam();
    for (const auto& e : c.e820) ram(e.addr, e.size, e.type);
    if (!c.cmdline.empty()) fw.set_cmdline(c.cmdline);
    // The address is split between the header field and its extension, which lets a row place the
    // initrd above 4 GiB.
    fw.bp.hdr.ramdisk_image = static_cast<uint32_t>(c.initrd.start);
    fw.bp.ext_ramdisk_image = static_cast<uint32_t>(c.initrd.start >> 32);
    fw.bp.hdr.ramdisk_size = static_cast<uint32_t>(c.initrd.size);
    chain(c.nodes);
    run();
    EXPECT_EQ(slots(), c.expected);
    // The total is the modulus of the physical draw, so it has to agree with the areas in the
    // table.
    uint64_t total = 0;
    for (const slot_area& s : c.expected) total += s.num;
    EXPECT_EQ(boot::slot_total, total);
}

constexpr uint32_t RAM = boot::E820_TYPE_RAM;
const boot::boot_e820_entry REGION{GiB, 256 * MiB, RAM};  // 1 GiB to 1.25 GiB

// Each expected count follows from the size of a free piece. An initrd at 64 MiB into the region,
// 16 MiB long, leaves 64 MiB below it for 29 slots and 176 MiB above it for 85. For RAM from 0 to
// 64 MiB, the payload window ends at 24 MiB and the remaining 40 MiB hold 17. With two 1 GiB pages
// to keep, the blocks at 1 GiB and 4 GiB are taken out, and the memory around them is stored in
// pieces.
INSTANTIATE_TEST_SUITE_P(
    Regions, KaslrSlots,
    ::testing::Values(
        slot_case{"whole region", {REGION}, "", {}, {}, {{GiB, 125}}},
        slot_case{"only RAM entries",
                  {{GiB, 256 * MiB, boot::E820_TYPE_RESERVED}, {2 * GiB, 16 * MiB, RAM}},
                  "",
                  {},
                  {},
                  {{2 * GiB, 5}}},
        slot_case{"start rounded up to 2 MiB", {{GiB + MiB, 63 * MiB, RAM}}, "", {}, {}, {{GiB + 2 * MiB, 28}}},
        slot_case{"below the minimum and the payload", {{0, 64 * MiB, RAM}}, "", {}, {}, {{24 * MiB, 17}}},
        slot_case{
            "initrd cuts the region", {REGION}, "", {GiB + 64 * MiB, 16 * MiB}, {}, {{GiB, 29}, {GiB + 80 * MiB, 85}}},
        slot_case{"piece below an area just fits",
                  {REGION},
                  "",
                  {GiB + 8 * MiB, 2 * MiB},
                  {},
                  {{GiB, 1}, {GiB + 10 * MiB, 120}}},
        slot_case{"piece below an area too small", {REGION}, "", {GiB + 4 * MiB, 2 * MiB}, {}, {{GiB + 6 * MiB, 122}}},
        slot_case{"memmap range cuts the region",
                  {REGION},
                  "memmap=16M$0x44000000",
                  {},
                  {},
                  {{GiB, 29}, {GiB + 80 * MiB, 85}}},
        slot_case{"memmap range covers the start", {REGION}, "memmap=16M$0x3f800000", {}, {}, {{GiB + 8 * MiB, 121}}},
        slot_case{"setup_data node and indirect target",
                  {REGION},
                  "",
                  {},
                  {{GiB + 32 * MiB, 1, 16}, {0x9000, boot::SETUP_INDIRECT, 24, {1, 0, 16 * MiB, GiB + 128 * MiB}}},
                  {{GiB, 13}, {GiB + 34 * MiB, 44}, {GiB + 144 * MiB, 53}}},
        slot_case{"indirect record naming itself is only a node",
                  {REGION},
                  "",
                  {},
                  {{0x9000, boot::SETUP_INDIRECT, 24, {boot::SETUP_INDIRECT, 0, 16 * MiB, GiB + 128 * MiB}}},
                  {{GiB, 125}}},
        slot_case{"mem= ends every slot at the limit", {{3 * GiB, 2 * GiB, RAM}}, "mem=4G", {}, {}, {{3 * GiB, 509}}},
        slot_case{"1 GiB blocks kept over two regions",
                  {{512 * MiB, 2 * GiB, RAM}, {4 * GiB, 3 * GiB, RAM}},
                  "hugepagesz=1G hugepages=2",
                  {},
                  {},
                  {{512 * MiB, 253}, {2 * GiB, 253}, {5 * GiB, 1021}}},
        slot_case{"region without a whole 1 GiB block is stored whole",
                  {REGION},
                  "hugepagesz=1G hugepages=2",
                  {},
                  {},
                  {{GiB, 125}}}));

TEST_F(Kaslr, LoopingSetupDataChainEndsTheWalk) {
    // The second record points back at the first: both are avoided and the
    // scan still finishes.
    chain({{GiB + 32 * MiB, 1, 16}, {0x9000, 1, 16}});
    // chain() ends its list with 0, so the loop is closed by storing the second record again with
    // the first one's address as next.
    fake::phys_store(uint64_t{0x9000}, boot::setup_data{GiB + 32 * MiB, 1, 16});
    ram(GiB, 256 * MiB);
    run();
    // The record at 32 MiB ends 32 bytes later, so the second piece starts at the next 2 MiB
    // boundary, 34 MiB, and its 222 MiB hold 108 slots.
    EXPECT_EQ(slots(), (std::vector<slot_area>{{GiB, 13}, {GiB + 34 * MiB, 108}}));
}

TEST_F(Kaslr, ImmovableRangesClipEveryRegion) {
    // Three of the four ranges are fixed memory. The hot-pluggable one is not counted and gives no
    // slots, and the last one lies outside the RAM entry.
    srat({{GiB + 64 * MiB, 64 * MiB, false},
          {GiB + 128 * MiB, 64 * MiB, true},
          {GiB + 192 * MiB, 32 * MiB, false},
          {4 * GiB, GiB, false}});
    ram(GiB, 256 * MiB);
    run();
    EXPECT_EQ(boot::immovable_count, 3);
    // RAM is cut down to the fixed ranges: 64 MiB give 29 slots and 32 MiB give 13, while the
    // first 64 MiB of the region drop out.
    EXPECT_EQ(slots(), (std::vector<slot_area>{{GiB + 64 * MiB, 29}, {GiB + 192 * MiB, 13}}));
}

TEST_F(Kaslr, TableStopsAtOneHundredAreas) {
    // Separate 16 MiB pieces cannot merge, so each takes its own area with 5 slots; the first 100
    // areas make 500 slots.
    for (unsigned i = 0; i < 120; ++i) ram(GiB + i * 64 * MiB, 16 * MiB);
    run();
    ASSERT_EQ(boot::slot_area_count, 100u);
    EXPECT_EQ(boot::slot_areas[99], (slot_area{GiB + 99 * 64 * MiB, 5}));
    EXPECT_EQ(boot::slot_total, 500u);

    // Straight through the region entry points as well: a full table takes nothing more.
    EXPECT_TRUE(boot::kaslr_process_region({64 * GiB, GiB}, OUTPUT, IMAGE));
    EXPECT_EQ(boot::slot_area_count, 100u);
    EXPECT_EQ(boot::slot_total, 500u);
}

TEST_F(Kaslr, EntriesBeyondTheE820TableAreNeverRead) {
    // The count claims more entries than the table has room for.
    fw.bp.e820_entries = 200;
    const boot::boot_e820_entry beyond{2 * GiB, 64 * MiB, RAM};
    // Places a usable RAM entry in the bytes right after the table. A scan that trusted the count
    // would take it and produce slots.
    std::memcpy(reinterpret_cast<uint8_t*>(&fw.bp) + offsetof(boot::boot_params, _pad8), &beyond, sizeof beyond);
    const auto [phys, virt] = run();
    EXPECT_EQ(boot::slot_total, 0u);
    EXPECT_EQ(phys, OUTPUT);
    // A scan that finds no slot yields no valid address, so both messages appear, in this order.
    // Where the scan is skipped, the second stands alone.
    EXPECT_EQ(fake::console_text(), INVALID + PHYS_OFF);
}

// ---- UEFI memory map ------------------------------------------------------

constexpr uint64_t MORE_RELIABLE = 0x10000, SOFT_RESERVED = 0x40000;

// Takes a size in bytes and stores it in 4 KiB pages; a part page would be dropped. The virtual
// address stays 0.
efi::efi_memory_desc_t desc(uint32_t type, uint64_t start, uint64_t size, uint64_t attr = 0) {
    return {type, 0, start, 0, size / 4096, attr};
}

struct efi_case {
    const char* name;
    const char* signature;
    std::vector<efi::efi_memory_desc_t> map;
    // Distance between descriptors in the map, which firmware may make larger than the 40-byte
    // descriptor.
    uint32_t stride;
    bool nosoftreserve;
    std::vector<slot_area> expected;
};

void PrintTo(const efi_case& c, std::ostream* os) { *os << c.name; }

class KaslrEfiMap : public Kaslr, public ::testing::WithParamInterface<efi_case> {};

// Once an EFI loader signature is present the UEFI map alone decides, even when it yields nothing:
// then the default address is kept instead of turning to E820.
TEST_P(KaslrEfiMap, ScanReplacesE820) {
    const efi_case& c = GetParam();
    ram(8 * GiB, GiB);  // must never be used when a UEFI loader signature is present
    boot::stub_opt_nosoftreserve = c.nosoftreserve;
    efi_map(c.signature, c.map, c.stride);
    const auto [phys, virt] = run();
    EXPECT_EQ(slots(), c.expected);
    if (c.expected.empty()) {
        EXPECT_EQ(phys, OUTPUT);
        EXPECT_EQ(fake::console_text(), INVALID + PHYS_OFF);
    }
}

// One descriptor for each decision of the scan: boot services data is refused, conventional and
// unaccepted memory are taken, and soft-reserved memory depends on the option.
const std::vector<efi::efi_memory_desc_t> MIXED_MAP = {
    desc(efi::EfiBootServicesData, GiB, 64 * MiB),
    desc(efi::EfiConventionalMemory, 2 * GiB, 16 * MiB),
    desc(efi::EfiUnacceptedMemoryType, 3 * GiB, 16 * MiB),
    desc(efi::EfiConventionalMemory, 4 * GiB, 16 * MiB, SOFT_RESERVED),
};

// In the mirror row, descriptors carrying the more-reliable attribute make the scan drop
// conventional memory without it, which leaves the 32 MiB piece with 13 slots. Sizes 0 and 24
// cannot hold a descriptor and count as no map.
INSTANTIATE_TEST_SUITE_P(
    Maps, KaslrEfiMap,
    ::testing::Values(
        efi_case{"conventional and unaccepted", "EL64", MIXED_MAP, 40, false, {{2 * GiB, 5}, {3 * GiB, 5}}},
        efi_case{"nosoftreserve uses soft-reserved memory",
                 "EL64",
                 MIXED_MAP,
                 40,
                 true,
                 {{2 * GiB, 5}, {3 * GiB, 5}, {4 * GiB, 5}}},
        efi_case{"32-bit firmware, wider stride", "EL32", MIXED_MAP, 48, false, {{2 * GiB, 5}, {3 * GiB, 5}}},
        efi_case{"mirror mode keeps only mirrored memory",
                 "EL64",
                 {desc(efi::EfiConventionalMemory, 2 * GiB, 16 * MiB),
                  desc(efi::EfiRuntimeServicesData, GiB, 4096, MORE_RELIABLE),
                  desc(efi::EfiConventionalMemory, 3 * GiB, 32 * MiB, MORE_RELIABLE)},
                 40,
                 false,
                 {{3 * GiB, 13}}},
        efi_case{"no usable descriptor, no E820 fallback",
                 "EL64",
                 {desc(efi::EfiLoaderData, 2 * GiB, 64 * MiB)},
                 40,
                 false,
                 {}},
        efi_case{"descriptor size 0 is no map", "EL64", MIXED_MAP, 0, false, {}},
        efi_case{"descriptor size below one descriptor is no map", "EL64", MIXED_MAP, 24, false, {}}));

// Checks the switch by itself, without a memory map: the value 0 set in SetUp keeps soft-reserved
// memory out of use.
TEST_F(Kaslr, SoftReservedIsKeptUnlessTheStubWasToldOtherwise) {
    EXPECT_TRUE(boot::keep_soft_reserved());
    boot::stub_opt_nosoftreserve = 1;
    EXPECT_FALSE(boot::keep_soft_reserved());
}

// ---- the whole choice -----------------------------------------------------

TEST_F(Kaslr, NokaslrLeavesEverythingAndDrawsNothing) {
    // Both random sources are on offer, so the checks below show that they were left alone and not
    // merely absent.
    cpu_with(true, true);
    // This TSC moves by 1 with each read, so an earlier read would make the check below see more
    // than 100.
    fake::set_tsc(100, 1);
    fw.set_cmdline("quiet nokaslr");
    ram(GiB, 256 * MiB);
    const auto [phys, virt] = run();
    EXPECT_EQ(phys, OUTPUT);
    EXPECT_EQ(virt, VIRT_DEFAULT);
    // Bit 1 of loadflags tells the kernel that KASLR is active; it must stay clear here.
    EXPECT_EQ(fw.bp.hdr.loadflags & 0x02, 0);
    EXPECT_EQ(fake::rdrand_attempts(), 0u);
    EXPECT_EQ(arch::rdtsc(), 100u) << "the TSC was not read";
    EXPECT_EQ(fake::console_text(), NOKASLR);
}

TEST_F(Kaslr, DrawsPickSlotAndVirtualBaseExactly) {
    // With the TSC off, the pushed RDRAND value is the entire hardware contribution, which makes
    // each draw predictable.
    cpu_with(true, false);
    ram(GiB, 128 * MiB);     // 31 slots for the image below
    ram(2 * GiB, 80 * MiB);  // 7 slots
    // 68 MiB, so 128 MiB of RAM hold (128 - 68) / 2 + 1 = 31 slots and 80 MiB hold 7.
    const uint64_t image = 0x4400000;
    constexpr uint64_t TOTAL = 38, VIRTUAL_BASES = 471;  // 0x1000000 to 0x3bc00000; the last ends at 1 GiB

    // Seeds whose draw lands in the first area, on the first slot of the
    // second and on the very last slot, found with the independent model
    // over the block as the choice leaves it (bit 1 of loadflags set).
    boot::boot_params after = fw.bp;
    after.hdr.loadflags |= 0x02;
    std::vector<uint64_t> seeds;
    // The plus signs turn the lambdas into plain function pointers, giving the list a single
    // element type. The three tests cover draws below 31, exactly 31 and 37.
    for (const auto wanted : {+[](uint64_t r) { return r < 31; }, +[](uint64_t r) { return r == 31; },
                              +[](uint64_t r) { return r == TOTAL - 1; }}) {
        for (uint64_t seed = 1; seed < 100000; ++seed) {
            if (wanted(expected_random(after, seed) % TOTAL)) {
                seeds.push_back(seed);
                break;
            }
        }
    }
    // Fails if some wanted draw had no seed in the searched range, before the loop below could
    // pass with too few cases.
    ASSERT_EQ(seeds.size(), 3u);

    for (const uint64_t seed : seeds) {
        SCOPED_TRACE(seed);
        reset_choice();
        // The first value serves the physical draw and the second the virtual one. Their
        // difference would expose draws made in the wrong order or one value used twice.
        fake::push_rdrand(seed);
        fake::push_rdrand(~seed);
        const auto [phys, virt] = run(image);

        ASSERT_EQ(slots(), (std::vector<slot_area>{{GiB, 31}, {2 * GiB, 7}}));
        // The block is hashed after the run, when the KASLR flag is set, since the choice sets it
        // before drawing.
        const uint64_t r = expected_random(fw.bp, seed) % TOTAL;
        EXPECT_EQ(phys, r < 31 ? GiB + r * 2 * MiB : 2 * GiB + (r - 31) * 2 * MiB);
        EXPECT_EQ(virt, VIRT_DEFAULT + expected_random(fw.bp, ~seed) % VIRTUAL_BASES * 2 * MiB);
        EXPECT_EQ(fw.bp.hdr.loadflags & 0x02, 0x02);
        EXPECT_EQ(fake::console_text(), "");
    }
}

TEST_F(Kaslr, WithoutCommandLineTheChoiceStillRuns) {
    ram(GiB, 256 * MiB);
    const auto [phys, virt] = run();
    EXPECT_EQ(boot::avoid_areas[boot::MEM_AVOID_CMDLINE], (mem_region{0, 0}));
    // The window runs from the payload's start at 18 MiB to the end of the output at 16 + 8 = 24
    // MiB, so it is 6 MiB long.
    EXPECT_EQ(boot::avoid_areas[boot::MEM_AVOID_ZO_RANGE], (mem_region{INPUT, OUTPUT + IMAGE - INPUT}));
    EXPECT_EQ(boot::avoid_areas[boot::MEM_AVOID_BOOTPARAMS], (mem_region{reinterpret_cast<uintptr_t>(&fw.bp), 4096}));
    EXPECT_EQ(fw.bp.hdr.loadflags & 0x02, 0x02);
    EXPECT_EQ(phys, nth_slot(expected_random(fw.bp, 0x1234567) % 125));
    // Virtual bases run from 16 MiB in 2 MiB steps while the 8 MiB image still ends by 1 GiB:
    // (1024 - 16 - 8) / 2 + 1 = 501. The constant TSC gives both draws the same random value,
    // reduced by a different modulus.
    EXPECT_EQ(virt, VIRT_DEFAULT + expected_random(fw.bp, 0x1234567) % 501 * 2 * MiB);
    EXPECT_EQ(fake::console_text(), "");
}

TEST_F(Kaslr, InitrdAndCommandLineAreAvoided) {
    fw.bp.hdr.ramdisk_image = 0x2000000;
    // The upper halves are set too, so losing either extension field would change the expected
    // address or size.
    fw.bp.ext_ramdisk_image = 0x1;
    fw.bp.hdr.ramdisk_size = 0x300000;
    fw.bp.ext_ramdisk_size = 0x2;
    fw.set_cmdline("root=/dev/vda");
    run();
    EXPECT_EQ(boot::avoid_areas[boot::MEM_AVOID_INITRD], (mem_region{0x102000000, 0x200300000}));
    // The length of 14 is the 13 characters of the line plus its terminating NUL.
    EXPECT_EQ(boot::avoid_areas[boot::MEM_AVOID_CMDLINE],
              (mem_region{reinterpret_cast<uintptr_t>(fw.cmdline.c_str()), 14}));
}

TEST_F(Kaslr, TooManyMemmapRangesKeepThePhysicalAddressOnly) {
    ram(GiB, 256 * MiB);
    // One range more than can be recorded. Since the fifth could not be avoided, physical memory
    // is left out of the choice while the virtual base is still drawn.
    fw.set_cmdline("memmap=1M$16M,1M$32M,1M$48M,1M$64M,1M$80M");
    const auto [phys, virt] = run();
    EXPECT_EQ(phys, OUTPUT);
    EXPECT_EQ(boot::slot_total, 0u) << "memory is not even scanned";
    EXPECT_EQ(virt, VIRT_DEFAULT + expected_random(fw.bp, 0x1234567) % 501 * 2 * MiB);
    EXPECT_EQ(fake::console_text(), PHYS_OFF);
}

// Slots start at the head's output address rounded up to 2 MiB, but never
// above 512 MiB: a kernel the loader put high may still move low.
TEST_F(Kaslr, MinimumIsTheOutputCappedAt512MiBAndRoundedUp) {
    struct minimum_case {
        const char* what;
        uint64_t output, input;
        std::vector<slot_area> expected;
    };
    const minimum_case cases[] = {
        // The head's window [2 GiB, + 8 MiB) is avoided; RAM below it is used
        // from 512 MiB on.
        {"output above 512 MiB", 2 * GiB, 2 * GiB + 2 * MiB, {{512 * MiB, 253}}},
        {"output at 512 MiB", 512 * MiB, 512 * MiB + 2 * MiB, {{520 * MiB, 249}}},
        // A 4 KiB-aligned output: the minimum is the next 2 MiB boundary, and
        // the avoided window [input, output + 8 MiB) pushes the first slots
        // on to 34 MiB.
        {"4 KiB-aligned output", 0x1801000, 0x1802000, {{34 * MiB, 12}, {256 * MiB, 381}}},
    };
    for (const minimum_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_choice();
        // ram() appends, so the entries of the previous case have to go first.
        fw.bp.e820_entries = 0;
        ram(16 * MiB, 48 * MiB);
        ram(256 * MiB, 768 * MiB);
        const auto [phys, virt] = run(IMAGE, c.output, c.input);
        EXPECT_EQ(slots(), c.expected);
        uint64_t total = 0;
        for (const slot_area& a : c.expected) total += a.num;
        // Taken after the run on purpose: the hash must include this case's E820 entries and the
        // flag the choice has set.
        EXPECT_EQ(phys, nth_slot(expected_random(fw.bp, 0x1234567) % total));
        EXPECT_EQ(fake::console_text(), "");
    }
}

TEST_F(Kaslr, MinimumAboveTheLimitSkipsTheScan) {
    ram(GiB, 256 * MiB);
    // The output at 16 MiB is itself below the limit, but the 8 MiB image would end at 24 MiB,
    // above 20 MiB.
    fw.set_cmdline("mem=20M");
    const auto [phys, virt] = run();
    EXPECT_EQ(phys, OUTPUT);
    EXPECT_EQ(boot::slot_total, 0u);
    EXPECT_EQ(fake::console_text(), PHYS_OFF);
}

TEST_F(Kaslr, PagingDepthSetsTheLimit) {
    constexpr uint64_t HIGH = 1ull << 50;
    // Half of the region placed here lies below 2^46. Four-level paging can use those 512 MiB for
    // 253 slots; five-level paging takes the full 1 GiB for 509.
    constexpr uint64_t EDGE = LIMIT_4LEVEL - 512 * MiB;
    struct depth_case {
        uint32_t five_level;
        uint64_t limit;
        std::vector<slot_area> expected;
    };
    for (const depth_case& c :
         {depth_case{0, LIMIT_4LEVEL, {{EDGE, 253}}}, depth_case{1, 1ull << 52, {{EDGE, 509}, {HIGH, 509}}}}) {
        SCOPED_TRACE(c.five_level ? "5-level" : "4-level");
        reset_choice();
        fw.bp.e820_entries = 0;
        ram(EDGE, GiB);  // straddles 2^46
        // Starts above the four-level limit but below 2^52, so it gives slots in the five-level
        // case alone.
        ram(HIGH, GiB);
        boot::paging_five_level = c.five_level;
        run();
        EXPECT_EQ(boot::mem_limit, c.limit);
        EXPECT_EQ(slots(), c.expected);
    }
}

// ---- the random source ----------------------------------------------------

struct random_case {
    const char* name;
    bool rdrand, tsc;
    // The results of successive RDRAND attempts; an empty value stands for an attempt that fails.
    std::vector<std::optional<uint64_t>> rdrand_values;
    bool timer;
    // How many read-backs the timer answers as not yet loaded before it delivers its count.
    unsigned unloaded_readbacks;
    // The value expected to be mixed into the hash; RDRAND and TSC are combined by XOR when both
    // deliver.
    uint64_t contribution;
    unsigned rdrand_attempts;
};

void PrintTo(const random_case& c, std::ostream* os) { *os << c.name; }

class KaslrRandom : public Kaslr, public ::testing::WithParamInterface<random_case> {};

// Must equal the TSC value set in SetUp, which these cases rely on.
constexpr uint64_t TSC = 0x1234567;
constexpr uint16_t COUNT = 0xbeef;

// Calls the random source directly, without a choice around it, so the KASLR flag stays clear in
// the block that both sides hash.
TEST_P(KaslrRandom, SourcesFollowTheirOrder) {
    const random_case& c = GetParam();
    cpu_with(c.rdrand, c.tsc);
    for (const auto& v : c.rdrand_values) v ? fake::push_rdrand(*v) : fake::push_rdrand_failure();
    fake::i8254 timer(COUNT, c.unloaded_readbacks);
    // The timer exists in each case but is attached to the ports just when the row asks for it.
    if (c.timer) fake::attach_device(fake::i8254::BASE, fake::i8254::PORTS, timer);
    fw.bp.hdr.cmd_line_ptr = 0x12345;  // the block is hashed whole

    EXPECT_EQ(boot::kaslr_random_value(), expected_random(fw.bp, c.contribution));
    EXPECT_EQ(fake::rdrand_attempts(), c.rdrand_attempts);
    if (c.timer) {
        // The timer is a last resort: it is read when neither RDRAND nor the TSC gave a value,
        // once for each unloaded answer and once more for the count. Otherwise it must not be
        // touched.
        EXPECT_EQ(timer.readbacks(), c.contribution == COUNT ? c.unloaded_readbacks + 1 : 0u);
    }
}

using std::nullopt;
constexpr uint64_t V1 = 0x1111222233334444, V2 = 0x5555666677778888;

// RDRAND is tried up to ten times, so in the row that gives up, the valid eleventh value stays
// unused. A vector built with size 10 holds ten empty values, that is ten failures. Without any
// source the contribution is 0 and the call still returns.
INSTANTIATE_TEST_SUITE_P(
    Sources, KaslrRandom,
    ::testing::Values(
        random_case{"RDRAND first try", true, false, {V1, V2}, true, 0, V1, 1},
        random_case{"RDRAND after failures", true, false, {nullopt, nullopt, nullopt, V2}, true, 0, V2, 4},
        random_case{"RDRAND and TSC", true, true, {V1}, true, 0, V1 ^ TSC, 1},
        random_case{"RDRAND gives up after 10 tries, TSC",
                    true,
                    true,
                    {nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, V1},
                    true,
                    0,
                    TSC,
                    10},
        random_case{"RDRAND failing falls to the timer", true, false, std::vector<std::optional<uint64_t>>(10), true, 0,
                    COUNT, 10},
        random_case{"RDRAND not reported is not tried", false, true, {V1}, true, 0, TSC, 0},
        random_case{"timer only", false, false, {}, true, 0, COUNT, 0},
        random_case{"timer count loaded late", false, false, {}, true, 3, COUNT, 0},
        random_case{"no timer at all ends", false, false, {}, false, 0, 0, 0}));

// Installed hooks carry the timer's traffic; the default routines reach the ports.
TEST_F(Kaslr, TimerGoesThroughInstalledPortHooks) {
    cpu_with(false, false);
    // The first read-back reports the count as not loaded, which forces a second round through the
    // hooks.
    fake::i8254 timer(COUNT, 1);
    fake::attach_device(fake::i8254::BASE, fake::i8254::PORTS, timer);
    // Static, because lambdas that become plain function pointers cannot capture a local; the
    // assignment below clears the count when the test is repeated.
    static unsigned hook_calls;
    hook_calls = 0;
    // The hooks count a call and pass it on to the default routines, so the attached timer still
    // answers.
    boot::port_io_hooks = {
        +[](uint16_t port) {
            ++hook_calls;
            return boot::port_in_byte(port);
        },
        +[](uint8_t value, uint16_t port) {
            ++hook_calls;
            boot::port_out_byte(value, port);
        },
        boot::port_out_word,
    };
    EXPECT_EQ(boot::kaslr_random_value(), expected_random(fw.bp, COUNT));
    // Each read-back takes one command write and three reads, for the status and the two count
    // bytes: 2 * (1 + 3) = 8.
    EXPECT_EQ(hook_calls, 8u) << "two read-backs of one command and three reads";
    EXPECT_EQ(timer.readbacks(), 2u);
}

TEST_F(Kaslr, MissingTimerReadsBackRepeatedlyThenGivesUp) {
    cpu_with(false, false);
    // With no device on the ports the wait for a loaded count must end by itself, and nothing is
    // mixed into the hash.
    EXPECT_EQ(boot::kaslr_random_value(), expected_random(fw.bp, 0));
    const auto& writes = fake::unclaimed_port_writes();
    ASSERT_GT(writes.size(), 1u) << "the read-back is retried";
    // Each write is the one-byte read-back command to the i8254's command port 0x43; 0xc2 latches
    // status and count of counter 0.
    for (const auto& w : writes) EXPECT_EQ(w, (fake::port_write{0x43, 1, 0xc2}));
}

}  // namespace
