// Kernel placement: the memory-layout option scan, the slot choice over the
// memory map, the decode step and the protection of the kernel's text.
#include <boot/payload_constants.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "decompressor/mm/kaslr.h"
#include "efistub/placement.h"
#include "efistub/stub_steps.h"
#include "fake_arch.h"
#include "fake_extract.h"
#include "kaslr_state.h"
#include "stub_fixture.h"

namespace {

using namespace efi;
using fakefw::service;

// Drives the stub's kernel placement against made-up memory maps and a fake decoder. The first
// tests check the option scan and the slot choice alone: the map is only a description there, so
// the address requested from the firmware is what shows the choice. The placement_decode tests
// then run the whole step on memory that exists, from seed to slot, decoding and text protection.
// The last group checks how a range is made executable. Options, protocol pointers and
// boot_params_ptr are globals, so fixtures and table rows have to reset them before they set up a
// case.
constexpr uint64_t MiB = 0x100000;
constexpr uint64_t GiB = 0x40000000;

// Adds to the stub fixture the state that lies outside the fake firmware: the fakes for
// architecture, randomiser and decoder, and the pointer to boot_params.
class placement : public stub_test {
protected:
    void SetUp() override {
        stub_test::SetUp();
        fake::reset_arch();
        fake::reset_kaslr_state();
        fake::reset_extract();
        boot::boot_params_ptr = 0;
    }
    void TearDown() override {
        // A derived fixture points this at its own member, so it is cleared before that object
        // goes away.
        boot::boot_params_ptr = 0;
        stub_test::TearDown();
    }
};
STUB_FORMS(placement);

// --- Memory-layout option scan ------------------------------------------

TEST_P(placement, layout_option_scan_counts_words_at_line_start_or_after_white_space) {
    struct row {
        const char* line;
        const char* found;  // nullptr: none
    };
    // The table is searched in its own order. In "xmem=1G mem=2G" the first "mem=" follows an x
    // and is refused, and the valid one after it isn't looked at; in "nomem=1 memmap=2G" the same
    // refusal only moves the search on to the next word.
    const row rows[] = {
        {"mem=4G", "mem="},
        {"quiet mem=1G", "mem="},
        {"quiet\tmem=1G", "mem="},
        {"memmap=1G$4G", "memmap="},
        {"hugepages=16", "hugepages="},
        {"hugepages=4 mem=1G", "mem="},  // table order, not line order
        {"xmem=1G mem=2G", nullptr},     // only the first occurrence is examined
        {"nomem=1 memmap=2G", "memmap="},
        {"root=/dev/sda \"a mem=1G\"", "mem="},  // inside quotes too
        {"-- mem=1G", "mem="},                   // after "--" too
        {"quiet,mem=1G", nullptr},
        {"memory=1", nullptr},
        {"", nullptr},
    };
    for (const row& r : rows) {
        // The scan leaves its result in a global, so a hit from the previous row would otherwise
        // pass for one in this row.
        memory_layout_option = nullptr;
        boot::boot_params bp{};
        const uint64_t line = reinterpret_cast<uintptr_t>(r.line);
        // The address is split over two 32-bit fields, low half here and high half in the next, as
        // a 64-bit test process may have its strings above 4 GiB.
        bp.hdr.cmd_line_ptr = static_cast<uint32_t>(line);
        bp.ext_cmd_line_ptr = static_cast<uint32_t>(line >> 32);
        scan_memory_layout_options(&bp);
        if (r.found == nullptr) {
            EXPECT_EQ(memory_layout_option, nullptr) << "line \"" << r.line << "\"";
        } else {
            ASSERT_NE(memory_layout_option, nullptr) << "line \"" << r.line << "\"";
            EXPECT_STREQ(memory_layout_option, r.found) << "line \"" << r.line << "\"";
            // The result has to point into the option table and not into the command line.
            EXPECT_GE(memory_layout_option, memory_layout_option_words[0]);
            EXPECT_LE(memory_layout_option, memory_layout_option_words[2]) << "not a table slot";
        }
    }
    memory_layout_option = nullptr;
    boot::boot_params none{};
    // Both halves of the pointer are zero, which the scan must take as no command line rather than
    // read from address 0.
    scan_memory_layout_options(&none);
    EXPECT_EQ(memory_layout_option, nullptr) << "no command line";
}

// --- Slot choice over the memory map --------------------------------------

// An OVMF-like map: low memory, firmware regions of many types, and the
// candidate regions (S = 16 MiB):
//   [40 MiB + 4 KiB, 100 MiB)  22 slots at 42, 44, ..., 84 MiB
//   [128 MiB, 144 MiB)         exactly one slot at 128 MiB
//   [160 MiB, 192 MiB) SP      9 slots, only with "nosoftreserve"
//   [4 GiB, 4 GiB + 64 MiB)    25 slots, 64-bit firmware only
std::vector<efi_memory_desc_t> ovmf_like_map() {
    // Slots are 2 MiB apart and S bytes long, so a region holds (last start - first start) / 2 MiB
    // + 1 of them. The first candidate region begins one page past 40 MiB, which moves its first
    // slot up to 42 MiB; the last starts at 100 - 16 = 84 MiB, giving (84 - 42) / 2 + 1 = 22.
    std::vector<efi_memory_desc_t> m = {
        desc(EfiBootServicesCode, 0, 0x1000),
        desc(EfiConventionalMemory, 0x1000, 0x9f000),
        desc(EfiConventionalMemory, MiB, 7 * MiB),
        desc(EfiACPIMemoryNVS, 8 * MiB, 0x8000),
        desc(EfiBootServicesData, 8 * MiB + 0x8000, 32 * MiB - 0x8000 + 0x1000),
        desc(EfiConventionalMemory, 40 * MiB + 0x1000, 60 * MiB - 0x1000),
        desc(EfiACPIReclaimMemory, 100 * MiB, MiB),
        desc(EfiRuntimeServicesData, 101 * MiB, 27 * MiB, 0x800000000000000full),
        desc(EfiConventionalMemory, 128 * MiB, 16 * MiB),
        desc(EfiLoaderCode, 144 * MiB, 16 * MiB),
        desc(EfiConventionalMemory, 160 * MiB, 32 * MiB, 0xf | EFI_MEMORY_SP),
        desc(EfiConventionalMemory, 192 * MiB, 15 * MiB),  // too small
        desc(EfiMemoryMappedIO, 0xffc00000, 4 * MiB, 0x8000000000000001ull),
        desc(EfiConventionalMemory, 4 * GiB, 64 * MiB),
    };
    return m;
}

// Gives the smallest 32-bit value that selects slot target out of total, the inverse of (total *
// random) >> 32. Slot 21 of 48 needs 0x70000000, as 48 * 0x70000000 is 0x1500000000 and its upper
// part is 0x15 = 21. The division rounds up because rounding down would land in the slot before
// whenever it isn't exact.
uint32_t random_for(uint64_t target, uint64_t total) {
    return static_cast<uint32_t>(((target << 32) + total - 1) / total);
}

TEST_P(placement, random_slot_is_picked_over_every_slot_of_the_map_and_only_it_is_tried) {
    struct row {
        const char* what;
        uint64_t target;  // slot index
        bool nosoftreserve;
        uint64_t expected_native;
        uint64_t expected_32;
    };
    // Slots are counted in map order: 0 to 21 in the first region, 22 alone in the second, then 23
    // to 47 above 4 GiB, which 32-bit firmware can't use.
    const uint64_t total_native = 22 + 1 + 25, total_32 = 22 + 1;
    const row rows[] = {
        {"lowest", 0, false, 42 * MiB, 42 * MiB},
        {"last of the first region", 21, false, 84 * MiB, 84 * MiB},
        {"the single-slot region", 22, false, 128 * MiB, 128 * MiB},
        {"first slot above 4 GiB", 23, false, 4 * GiB, 0},
        {"highest", total_native - 1, false, 4 * GiB + 48 * MiB, 0},
        {"soft-reserved region with nosoftreserve", 23, true, 160 * MiB, 160 * MiB},
    };
    fw->set_memory_map_source(ovmf_like_map);
    for (const row& r : rows) {
        boot::stub_opt_nosoftreserve = r.nosoftreserve ? 1 : 0;
        // With nosoftreserve the soft-reserved region adds 9 slots ahead of those above 4 GiB, so
        // index 23 becomes 160 MiB and the total 57, or 32 in the 32-bit form.
        const uint64_t total = (native() ? total_native : total_32) + (r.nosoftreserve ? 9 : 0);
        const uint64_t expected = native() ? r.expected_native : r.expected_32;
        // A zero marks a slot that doesn't exist in the 32-bit form; the row is skipped there.
        if (expected == 0) continue;
        const unsigned before = fw->calls(service::AllocatePages);
        run([&] {
            // A recognisable value, to show that a failed allocation leaves the caller's variable
            // alone.
            uint64_t address = 0x5a5a;
            const efi_status s = allocate_random_slot(16 * MiB, 2 * MiB, &address, random_for(r.target, total),
                                                      EfiLoaderCode, 16 * MiB, native() ? ~0ull : 0xffffffffull);
            // The fake has no memory there: the one request shows the choice.
            EXPECT_EQ(s, EFI_NOT_FOUND) << r.what;
            EXPECT_EQ(address, 0x5a5au) << r.what;
        });
        // Exactly one request: after a refusal the stub must not try a neighbouring slot, which
        // would skew the random choice.
        ASSERT_EQ(fw->calls(service::AllocatePages), before + 1) << r.what << ": another slot was tried";
        const auto& req = fw->page_requests().back();
        EXPECT_EQ(req.type, AllocateAddress) << r.what;
        EXPECT_EQ(req.memory_type, EfiLoaderCode) << r.what;
        EXPECT_EQ(req.pages, 16 * MiB / EFI_PAGE_SIZE) << r.what;
        EXPECT_EQ(req.max_address, expected) << r.what << std::hex << ": got 0x" << req.max_address;
    }
    EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty()) << "snapshot not freed";
}

// Mirrored memory replaces ordinary memory as the candidate set only if it can hold the kernel
// below the limit.
TEST_P(placement, mirrored_memory_alone_takes_part_when_it_has_a_slot) {
    std::vector<efi_memory_desc_t> m = ovmf_like_map();
    m.push_back(desc(EfiConventionalMemory, 5 * GiB, 32 * MiB, 0xf | EFI_MEMORY_MORE_RELIABLE));
    // A mirrored region too small for a slot does not switch to mirrored only.
    m.push_back(desc(EfiConventionalMemory, 6 * GiB, 8 * MiB, 0xf | EFI_MEMORY_MORE_RELIABLE));
    fw->set_memory_map_source([&] { return m; });
    // The two extremes select the first and the last slot, which together show the bounds of the
    // candidate set.
    for (uint32_t random : {0u, 0xffffffffu}) {
        run([&] {
            uint64_t address = 0;
            (void)allocate_random_slot(16 * MiB, 2 * MiB, &address, random, EfiLoaderCode, 16 * MiB,
                                       native() ? ~0ull : 0xffffffffull);
        });
        const uint64_t asked = fw->page_requests().back().max_address;
        // The 32 MiB mirrored region has 9 slots, from 5 GiB to 5 GiB + 16 MiB. In the 32-bit form
        // no mirrored slot is reachable, so the ordinary regions count again and the extremes are
        // 42 and 128 MiB.
        if (native())
            EXPECT_EQ(asked, random == 0 ? 5 * GiB : 5 * GiB + 16 * MiB) << "random " << random;
        else
            EXPECT_EQ(asked, random == 0 ? 42 * MiB : 128 * MiB) << "mirrored memory above 4 GiB";
    }
}

TEST_P(placement, no_slot_is_out_of_resources_without_an_allocation) {
    // Each region fails for a reason of its own. The fourth starts at an allowed address but is
    // one page short of 16 MiB; the fifth is large enough but isn't conventional memory.
    fw->set_memory_map_source([] {
        return std::vector<efi_memory_desc_t>{desc(EfiConventionalMemory, 0, 0),             // no pages
                                              desc(EfiConventionalMemory, 0x1000, 0x9f000),  // ends below the size
                                              desc(EfiConventionalMemory, MiB, 15 * MiB),
                                              desc(EfiConventionalMemory, 16 * MiB, 16 * MiB - 0x1000),
                                              desc(EfiBootServicesData, 32 * MiB, 64 * MiB)};
    });
    run([&] {
        uint64_t address = 0x5a5a;
        EXPECT_EQ(allocate_random_slot(16 * MiB, 2 * MiB, &address, 0x12345678, EfiLoaderCode, 16 * MiB, ~0ull),
                  EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(address, 0x5a5au);
    });
    // Without a slot the firmware isn't asked for pages at all, and the snapshot of the map is
    // freed on this path too.
    EXPECT_EQ(fw->calls(service::AllocatePages), 0u);
    EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty());
}

TEST_P(placement, region_across_4_gib_gives_only_slots_below_the_limit) {
    // [4 GiB - 24 MiB, 4 GiB + 40 MiB), S = 16 MiB: below 4 GiB the slots
    // 4 GiB - 24, -22, ..., -16 MiB; without a limit 25 slots up to 4 GiB + 24 MiB.
    fw->set_memory_map_source(
        [] { return std::vector<efi_memory_desc_t>{desc(EfiConventionalMemory, 4 * GiB - 24 * MiB, 64 * MiB)}; });
    struct row {
        uint64_t maximum;
        uint32_t random;
        uint64_t expected;
    };
    // The limit applies to a slot's last byte and not to its start. Below 4 GiB there are 5 slots,
    // and the highest one ends exactly at 0xffffffff. Without the limit, index 5 is 4 GiB - 24 + 5
    // * 2 = 4 GiB - 14 MiB, which reaches 2 MiB past the boundary.
    const row rows[] = {
        {0xffffffff, 0, 4 * GiB - 24 * MiB},
        {0xffffffff, 0xffffffff, 4 * GiB - 16 * MiB},    // ends at the last byte below 4 GiB
        {~0ull, random_for(5, 25), 4 * GiB - 14 * MiB},  // the first slot across the boundary
        {~0ull, 0xffffffff, 4 * GiB + 24 * MiB},
    };
    for (const row& r : rows) {
        run([&] {
            uint64_t address = 0;
            EXPECT_EQ(allocate_random_slot(16 * MiB, 2 * MiB, &address, r.random, EfiLoaderCode, 16 * MiB, r.maximum),
                      EFI_NOT_FOUND);
        });
        EXPECT_EQ(fw->page_requests().back().max_address, r.expected)
            << std::hex << "limit 0x" << r.maximum << ", random 0x" << r.random;
    }
}

// --- Placement and decode on real (fake) memory ---------------------------

constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// The slot must hold the decoder's output as well as the kernel's footprint, so the larger of the
// two counts. A footprint of 30 MiB + 1 byte and an output of 28 MiB would give 32 MiB.
uint64_t allocation_size() {
    const uint64_t f = boot::payload_constants.kernel_footprint;
    const uint64_t d = boot::payload_constants.payload_output_len;
    return align_up(d > f ? d : f, 2 * MiB);
}

// Runs the whole step on fake memory that exists, so the pages are really allocated and the fake
// decoder records where it was told to write. Tests set options and protocols first, then call
// place().
class placement_decode : public placement {
protected:
    void SetUp() override {
        placement::SetUp();
        fw.reset();
        // The room beyond the kernel is needed for the 2 MiB alignment and so that a random slot
        // can differ from the lowest one.
        fw = std::make_unique<fakefw::firmware>(GetParam(), (allocation_size() + 24 * MiB) / EFI_PAGE_SIZE);
        // lowest_slot() looks only at where the memory begins. It is the right answer only if no
        // part of that memory is below the 16 MiB at which slots may start.
        ASSERT_GE(fw->memory_base(), 16 * MiB) << "fake firmware memory below 16 MiB";
        // What the fake decoder returns. place_and_decode_kernel hands it on as the offset; a
        // negative value means failure.
        fake::extract().unpack_offset = 0x2f10;
        boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&bp);
    }

    // The lowest slot: the free pages start at the bottom of the region.
    uint64_t lowest_slot() const { return align_up(fw->memory_base(), 2 * MiB); }
    // Recomputes the virtual base from the high half of the seed. The range 0x3f000000 less the
    // footprint is scaled by that half as a fraction of 2^32, added to 0x1000000 and rounded down
    // to 2 MiB. With a footprint of 0x2000000 and a high half of 0x80000000 this gives 0x1000000 +
    // 0x1e800000 = 0x1f800000. The result stays at or below 0x40000000 minus the footprint.
    uint64_t expected_virt(uint64_t seed) const {
        const uint64_t f = boot::payload_constants.kernel_footprint;
        return (0x1000000 + (((0x3f000000 - f) * (seed >> 32)) >> 32)) & ~(2 * MiB - 1);
    }
    // The randomiser's own value for this boot_params (deterministic here:
    // the fake CPU has neither RDRAND nor a TSC).
    uint64_t kaslr_value() const {
        const uint64_t a = boot::kaslr_random_value();
        // The expected seed is worked out from a separate call, which is valid only if a second
        // call gives the same value.
        EXPECT_EQ(a, boot::kaslr_random_value()) << "randomiser not deterministic in the fixture";
        return a;
    }
    // RNG bytes that make the seed `seed`.
    std::vector<uint8_t> rng_bytes_for(uint64_t seed) const {
        // The stub combines the firmware's bytes with the randomiser's value by XOR, so applying
        // XOR with that value again leaves exactly the wanted seed.
        const uint64_t bytes = seed ^ kaslr_value();
        std::vector<uint8_t> v(8);
        std::memcpy(v.data(), &bytes, 8);
        return v;
    }
    void set_vendor(const std::u16string& vendor, uint32_t revision) {
        // UTF-16 text of two bytes a character, with room for the terminating zero that the stub's
        // comparison relies on.
        auto* text = static_cast<char16_t*>(fw->alloc_data((vendor.size() + 1) * 2));
        std::memcpy(text, vendor.c_str(), (vendor.size() + 1) * 2);
        const uint64_t st = fw->system_table();
        reinterpret_cast<efi_table_hdr_t*>(st)->Revision = revision;
        // The header is the same in both forms, but the vendor pointer's width and offset differ,
        // so the matching table layout must be used.
        if (native())
            reinterpret_cast<efi_system_table_64_t*>(st)->FirmwareVendor = reinterpret_cast<uintptr_t>(text);
        else
            reinterpret_cast<efi_system_table_32_t*>(st)->FirmwareVendor =
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text));
    }

    struct result {
        efi_status status;
        uint64_t address;
        uint64_t offset;
    };
    result place() {
        result r{};
        run([&] { r.status = place_and_decode_kernel(&r.address, &r.offset); });
        return r;
    }

    boot::boot_params bp{};
};
STUB_FORMS(placement_decode);

TEST_P(placement_decode, nokaslr_takes_the_lowest_slot_at_the_fixed_base_without_firmware_randomness) {
    stub_opt_nokaslr = 1;
    // A protocol that could answer is present, so the empty request list below proves that the
    // stub chose not to ask.
    fw->rng().add({1, 2, 3, 4, 5, 6, 7, 8});
    memory_attribute_protocol = fw->memory_attributes().add_protocol();
    bp.hdr.loadflags = 0x01;

    const result r = place();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, lowest_slot());
    EXPECT_EQ(r.offset, 0x2f10u);
    EXPECT_THAT(fw->rng().state.requests, ::testing::IsEmpty());
    // In the seeded runs flag 0x02 is set to tell the kernel about randomisation; here it must
    // stay clear.
    EXPECT_EQ(bp.hdr.loadflags, 0x01) << "loadflags changed under nokaslr";
    ASSERT_TRUE(fake::extract().unpacked);
    EXPECT_EQ(fake::extract().unpacked->output, r.address);
    // Without randomisation the virtual base is the fixed 0x1000000, the lower end of the range in
    // expected_virt().
    EXPECT_EQ(fake::extract().unpacked->virt, 0x1000000u);
    EXPECT_EQ(console_output(), "");

    const auto blocks = fw->page_blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, r.address);
    EXPECT_EQ(blocks[0].pages, allocation_size() / EFI_PAGE_SIZE);
    EXPECT_EQ(blocks[0].type, EfiLoaderCode);
    EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty());

    const uint64_t text = boot::payload_constants.kernel_text_size;
    // First the text is made read-only, then execution is allowed, so that it isn't writable and
    // executable at the same time.
    ASSERT_EQ(fw->memory_attributes().state.attribute_calls.size(), 2u);
    EXPECT_EQ(fw->memory_attributes().state.attribute_calls[0].s, service::SetMemoryAttributes);
    EXPECT_EQ(fw->memory_attributes().state.attribute_calls[0].base, r.address);
    // Only the text is covered, rounded up to whole pages, and not the whole allocation.
    EXPECT_EQ(fw->memory_attributes().state.attribute_calls[0].length, align_up(text, EFI_PAGE_SIZE));
    EXPECT_EQ(fw->memory_attributes().state.attribute_calls[0].attributes, EFI_MEMORY_RO);
    EXPECT_EQ(fw->memory_attributes().state.attribute_calls[1].s, service::ClearMemoryAttributes);
    EXPECT_EQ(fw->memory_attributes().state.attribute_calls[1].attributes, EFI_MEMORY_XP);
}

TEST_P(placement_decode, seed_drives_the_virtual_base_and_the_slot_unless_a_rule_stops_physical_randomness) {
    struct row {
        const char* what;
        std::u16string vendor;
        uint32_t revision;
        const char* line;
        bool physical_random;
        const char* message;
    };
    // The firmware rule needs the exact vendor string and a revision of at most 0x20000, so
    // 0x20001 and a longer or shorter name don't match. When both rules apply, only the firmware
    // message is expected, which fixes the order of the checks.
    const row rows[] = {
        {"plain", u"EDK II", 0x20046, "quiet", true, ""},
        {"mem= word", u"EDK II", 0x20046, "quiet mem=2G", false,
         "mem= detected on the kernel command line - disabling physical KASLR\n"},
        {"memmap= word", u"EDK II", 0x20046, "memmap=1G$4G", false,
         "memmap= detected on the kernel command line - disabling physical KASLR\n"},
        {"mem= inside a word", u"EDK II", 0x20046, "xmem=1 mem=2", true, ""},
        {"old AMI", u"American Megatrends", 0x20000, "quiet", false,
         "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n"},
        {"old AMI and mem=", u"American Megatrends", 0x1000a, "mem=1G", false,
         "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n"},
        {"newer AMI", u"American Megatrends", 0x20001, "quiet", true, ""},
        {"longer vendor", u"American Megatrends Inc.", 0x20000, "quiet", true, ""},
        {"shorter vendor", u"American", 0x20000, "quiet", true, ""},
    };
    // Seed: the high half picks the virtual base, the low half the slot in
    // the middle of the region.
    const uint64_t seed = 0x9abcdef080000000ull;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        // Must come before the log level, the options and the scan are set up, since it would wipe
        // them.
        fakefw::reset_stub_globals();
        fake::reset_extract();
        fw = std::make_unique<fakefw::firmware>(GetParam(), (allocation_size() + 24 * MiB) / EFI_PAGE_SIZE);
        // The firmware message is printed at debug level and wouldn't show otherwise.
        stub_log_level = stub_log_debug;
        boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&bp);
        set_vendor(r.vendor, r.revision);
        bp = {};
        bp.hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r.line));
        bp.ext_cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r.line) >> 32);
        // Has to run before place(), which only reads the result that the scan left in the global.
        scan_memory_layout_options(&bp);
        fw->rng().add(rng_bytes_for(seed));

        const result res = place();
        ASSERT_EQ(res.status, EFI_SUCCESS);
        EXPECT_EQ(fw->rng().state.requests, std::vector<uint64_t>{8});
        // Checked in all rows: the rules stop the physical randomisation, while the virtual base
        // still follows the seed.
        EXPECT_EQ(fake::extract().unpacked->virt, expected_virt(seed));
        // The flag that reports randomisation is set even if only the virtual base is random.
        EXPECT_EQ(bp.hdr.loadflags & 0x02, 0x02);
        EXPECT_EQ(res.address % (2 * MiB), 0u);
        // The exact slot isn't computed. The low half, 0x80000000, points to the middle of the
        // region, so any result above the lowest slot shows that it was used.
        if (r.physical_random)
            EXPECT_GT(res.address, lowest_slot()) << "low half of the seed ignored";
        else
            EXPECT_EQ(res.address, lowest_slot());
        EXPECT_EQ(console_output(), *r.message ? "EFI stub: " + std::string(r.message) : "");
    }
}

TEST_P(placement_decode, without_rng_protocol_the_randomiser_alone_seeds) {
    // With no firmware bytes to mix in, the seed is the randomiser's value unchanged. The slot
    // depends on that value, so only its alignment is checked.
    const uint64_t seed = kaslr_value();
    const result r = place();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(fake::extract().unpacked->virt, expected_virt(seed));
    EXPECT_EQ(r.address % (2 * MiB), 0u);
    // Neither protection interface: nothing to call.
    EXPECT_THAT(fw->memory_attributes().state.attribute_calls, ::testing::IsEmpty());
}

TEST_P(placement_decode, decode_failure_gives_the_slot_back_and_reports_through_the_stub_console) {
    stub_opt_nokaslr = 1;
    fake::extract().unpack_offset = -1;
    const result r = place();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_THAT(fw->page_blocks(), ::testing::IsEmpty());
    // The release must match the allocation in address and page count, as FreePages takes both
    // from the caller.
    ASSERT_EQ(fw->page_frees().size(), 1u);
    EXPECT_EQ(fw->page_frees()[0].address, lowest_slot());
    EXPECT_EQ(fw->page_frees()[0].pages, allocation_size() / EFI_PAGE_SIZE);

    // The decoder's own frame errors reach the stub console.
    ASSERT_TRUE(fake::extract().unpacked && fake::extract().unpacked->error);
    // Calls the error callback that the stub gave the decoder. It prints through the firmware's
    // console, so it too needs run().
    run([&] { fake::extract().unpacked->error("bad frame"); });
    EXPECT_EQ(console_output(), "EFI stub: WARNING: Decompression failed: bad frame\n");
}

TEST_P(placement_decode, no_room_for_the_kernel_ends_the_step_before_decoding) {
    stub_opt_nokaslr = 1;
    fw->reserve_above(fw->memory_base() + 8 * MiB);  // room for the map snapshot only
    EXPECT_EQ(place().status, EFI_OUT_OF_RESOURCES);
    // The decoder must not run at all, since there is no output buffer to give it.
    EXPECT_FALSE(fake::extract().unpacked) << "decoded without a slot";
}

TEST_P(placement_decode, failing_memory_attribute_calls_are_fatal_and_keep_the_pages) {
    struct row {
        unsigned failing;  // 1: SetMemoryAttributes, 2: ClearMemoryAttributes
        const char* warning;
    };
    const row rows[] = {{1, "WARNING: Failed to set EFI_MEMORY_RO attribute\n"},
                        {2, "WARNING: Failed to clear EFI_MEMORY_XP attribute\n"}};
    for (const row& r : rows) {
        fw.reset();
        fakefw::reset_stub_globals();
        fw = std::make_unique<fakefw::firmware>(GetParam(), (allocation_size() + 24 * MiB) / EFI_PAGE_SIZE);
        // The pointer is set again in each row because the globals have just been reset.
        boot::boot_params_ptr = reinterpret_cast<uintptr_t>(&bp);
        stub_opt_nokaslr = 1;
        memory_attribute_protocol = fw->memory_attributes().add_protocol();
        fw->fail(r.failing == 1 ? service::SetMemoryAttributes : service::ClearMemoryAttributes, 1, EFI_ACCESS_DENIED);
        // The firmware's own status is passed on, not replaced by a general load error as after a
        // failed decode.
        EXPECT_EQ(place().status, EFI_ACCESS_DENIED) << r.warning;
        EXPECT_EQ(console_output(), "EFI stub: " + std::string(r.warning));
        EXPECT_EQ(fw->page_blocks().size(), 1u) << "pages given back";
        // A failure to set the read-only attribute ends the step, so execution isn't enabled on
        // text that is still writable.
        EXPECT_EQ(fw->calls(service::ClearMemoryAttributes), r.failing == 1 ? 0u : 1u);
    }
}

// --- make_range_executable through the DXE services ----------------------

TEST_P(placement, dxe_services_unprotect_only_protected_system_memory_page_by_covered_part) {
    constexpr uint64_t base = 0x40000000;
    // Four neighbouring spaces, of which only the first and last qualify: they are system memory
    // and carry XP or RO. The second has no protection bit, and the third has one but is of
    // another type.
    std::vector<fakefw::memory_attributes_unit::gcd_space> spaces = {
        {base, 0x3000, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory},  // protected
        {base + 0x3000, 0x2000, 0xf, EfiGcdMemoryTypeSystemMemory},   // already open
        {base + 0x5000, 0x1000, EFI_MEMORY_RO, 1 /* reserved */},     // not system memory
        {base + 0x6000, 0x10000, EFI_MEMORY_RO | 0xf, EfiGcdMemoryTypeSystemMemory},
    };
    dxe_services = fw->memory_attributes().add_dxe_services(spaces);
    // Unaligned start and end: the pages holding them are covered.
    run([&] { EXPECT_EQ(make_range_executable(base + 0x123, 0x7000), EFI_SUCCESS); });
    const auto& calls = fw->memory_attributes().state.attribute_calls;
    // The range from base + 0x123 to base + 0x7123 is widened to [base, base + 0x8000). The last
    // space starts at base + 0x6000, so only 0x2000 of its 0x10000 bytes are changed.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].s, service::SetMemorySpaceAttributes);
    EXPECT_EQ(calls[0].base, base);
    EXPECT_EQ(calls[0].length, 0x3000u);
    // The new attributes replace the old ones as a whole, and write-back alone has neither XP nor
    // RO in it.
    EXPECT_EQ(calls[0].attributes, EFI_MEMORY_WB);
    EXPECT_EQ(calls[1].base, base + 0x6000);
    EXPECT_EQ(calls[1].length, 0x2000u) << "beyond the rounded range end";
    EXPECT_EQ(console_output(), "");
}

TEST_P(placement, dxe_failures_only_warn_or_stop_quietly) {
    constexpr uint64_t base = 0x40000000;
    dxe_services = fw->memory_attributes().add_dxe_services(
        {{base, 0x2000, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory},
         {base + 0x2000, 0x2000, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory}});
    fw->fail(service::SetMemorySpaceAttributes, 1, EFI_UNSUPPORTED);
    // Still EFI_SUCCESS: on this path a failure is reported by a warning and the boot goes on. The
    // second space, also protected, is left as it is.
    run([&] { EXPECT_EQ(make_range_executable(base, 0x4000), EFI_SUCCESS); });
    EXPECT_EQ(console_output(),
              "EFI stub: WARNING: Unable to unprotect memory range [40000000,40002000]: 8000000000000003\n");
    EXPECT_EQ(fw->calls(service::SetMemorySpaceAttributes), 1u) << "went on after the failure";

    fw->clear_console();
    // No descriptor for the address: nothing more is done, no message.
    run([&] { EXPECT_EQ(make_range_executable(base + 0x10000, 0x1000), EFI_SUCCESS); });
    EXPECT_EQ(console_output(), "");
    EXPECT_EQ(fw->calls(service::SetMemorySpaceAttributes), 1u);

    // A descriptor answered for an address it does not cover, empty or
    // ending before it (the walk would go back): the walk stops there. The
    // third call fails so that a walk without that stop ends too.
    for (const uint64_t length : {uint64_t{0}, uint64_t{0x1000}}) {
        // Clears the recorded calls and the old descriptors, so the empty call list below speaks
        // for this length only.
        fw->memory_attributes().state = {};
        fw->memory_attributes().state.gcd_spaces = {
            {base + 0x1e000, length, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory}};
        fw->memory_attributes().state.answer_uncovered = true;
        const unsigned before = fw->calls(service::GetMemorySpaceDescriptor);
        fw->fail(service::GetMemorySpaceDescriptor, 3, EFI_NOT_FOUND);
        run([&] { EXPECT_EQ(make_range_executable(base + 0x20000, 0x2000), EFI_SUCCESS); });
        // One lookup means that the first descriptor was refused. With length 0x1000 it ends at
        // base + 0x1f000, below the address asked for, so going on from its end would move
        // backwards.
        EXPECT_EQ(fw->calls(service::GetMemorySpaceDescriptor), before + 1) << "length 0x" << length;
        EXPECT_THAT(fw->memory_attributes().state.attribute_calls, ::testing::IsEmpty()) << "length 0x" << length;
    }
    EXPECT_EQ(console_output(), "");
}

TEST_P(placement, memory_attribute_protocol_wins_over_dxe_services) {
    dxe_services =
        fw->memory_attributes().add_dxe_services({{0x40000000, 0x10000, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory}});
    memory_attribute_protocol = fw->memory_attributes().add_protocol();
    // Two bytes across a page boundary: the range ends at 0x40001001, so it is widened to
    // [0x40000000, 0x40002000).
    run([&] { EXPECT_EQ(make_range_executable(0x40000fff, 2), EFI_SUCCESS); });
    ASSERT_EQ(fw->memory_attributes().state.attribute_calls.size(), 2u);
    EXPECT_EQ(fw->memory_attributes().state.attribute_calls[0].base, 0x40000000u);
    EXPECT_EQ(fw->memory_attributes().state.attribute_calls[0].length, 0x2000u) << "two pages hold the range";
    // The DXE services are present and would find a protected space, but they aren't consulted
    // once the protocol exists.
    EXPECT_EQ(fw->calls(service::GetMemorySpaceDescriptor), 0u);
}

}  // namespace
