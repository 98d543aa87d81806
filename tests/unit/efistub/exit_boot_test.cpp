// Leaving boot services: the acceptance protocol call, the unaccepted-memory
// table, ExitBootServices with its retry, efi_info, the e820 conversion and
// the PCI bus-master shutdown.
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "chain_shapes.h"
#include "decompressor/mm/unaccepted.h"
#include "efistub/exit_boot.h"
#include "efistub/placement.h"
#include "efistub/stub_steps.h"
#include "fake_accept.h"
#include "fake_phys.h"
#include "stub_fixture.h"

namespace {

using namespace efi;
using boot::boot_e820_entry;
using fakefw::service;

// Drives the stub's last steps under boot services and its exit from them, with a fake firmware
// whose memory map each case chooses. exit_boot() sets up the unaccepted-memory table, fetches the
// final map, calls ExitBootServices and then turns that map into e820 entries in bp; some cases
// run one of these steps alone. Two rules recur: a failure before the exit must free everything,
// and after the first exit attempt no service may be used beyond one refresh of the map and one
// retry. Table loops call TearDown() and SetUp() themselves where a row needs new call counts and
// a new bp.
constexpr uint64_t MiB = 0x100000;
constexpr uint64_t GiB = 0x40000000;
constexpr uint64_t image_handle = 0x1234000;

// n descriptors of 1 MiB, each a different e820 type from its neighbour, so
// that none merge: an OVMF-like map with many small firmware regions.
std::vector<efi_memory_desc_t> unmerged_map(size_t n, uint64_t base = 16 * MiB) {
    // Descriptor i starts at base + i MiB, so a case can work out any address: with the default
    // base the 140th lies at 16 + 139 = 155 MiB.
    std::vector<efi_memory_desc_t> m;
    for (size_t i = 0; i < n; ++i)
        m.push_back(desc(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory, base + i * MiB, MiB));
    return m;
}

std::string entry_text(const boot_e820_entry& e) {
    char text[80];
    std::snprintf(text, sizeof(text), "[%#llx, %#llx) ", static_cast<unsigned long long>(e.addr),
                  static_cast<unsigned long long>(e.addr + e.size));
    return text + fake::e820_type_text(e.type);
}

// Fixture for the exit steps. Cases may call TearDown() and then SetUp() in the middle of a test,
// so both have to stay repeatable and in that order; pointers taken from the old fw or bp must not
// be used afterwards.
class exit_boot_test : public stub_test {
protected:
    // The base class comes first because it provides fw, from which bp is allocated.
    void SetUp() override {
        stub_test::SetUp();
        fake::reset_accept();
        fake::reset_phys();
        bp = static_cast<boot::boot_params*>(fw->alloc_data(sizeof(boot::boot_params)));
    }

    // Calls after the first ExitBootServices call, in order.
    std::vector<service> calls_after_first_exit() const {
        // The result is empty when nothing followed the exit and also when there was no exit at
        // all. A case that expects an empty list must therefore check separately that
        // ExitBootServices was called.
        const auto& log = fw->call_log();
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i] == service::ExitBootServices) return {log.begin() + static_cast<long>(i) + 1, log.end()};
        return {};
    }

    efi_status run_exit_boot() {
        efi_status s = EFI_SUCCESS;
        run([&] { s = exit_boot(image_handle, bp); });
        return s;
    }

    // The e820 entries of bp, the extension's included.
    std::vector<boot_e820_entry> e820() const {
        // Table entries come first, then the extension's, so the result keeps the order in which
        // the conversion wrote them.
        std::vector<boot_e820_entry> all(bp->e820_table, bp->e820_table + bp->e820_entries);
        // Ends at a zero next pointer, so it is no use for a chain that still loops; that case has
        // its own check in chains::expect_appended.
        for (uint64_t p = bp->hdr.setup_data; p != 0;) {
            auto* sd = reinterpret_cast<boot::setup_data*>(p);
            if (sd->type == boot::SETUP_E820_EXT) {
                const auto* e = reinterpret_cast<const boot_e820_entry*>(boot::setup_data_payload(sd));
                // The payload length is in bytes and an entry takes 20, so a len of 240 gives 12
                // entries.
                all.insert(all.end(), e, e + sd->len / sizeof(boot_e820_entry));
            }
            p = sd->next;
        }
        return all;
    }

    void TearDown() override {
        // Also done on the way out, so regions mirrored by this test do not stay behind for
        // whatever runs next in the same program.
        fake::reset_phys();
        stub_test::TearDown();
    }

    boot::boot_params* bp = nullptr;
};
STUB_FORMS(exit_boot_test);

// --- e820 conversion ----------------------------------------------------------

// Converts `map` as if it were the final map that efi_info describes.
efi_status convert(boot::boot_params* bp, const std::vector<efi_memory_desc_t>& map,
                   boot::setup_data* extension = nullptr, uint64_t extension_size = 0, uint64_t stride = 48) {
    // Static because bp keeps the buffer's address after this function returns. The next call
    // refills it, so an earlier map cannot be read again.
    static std::vector<uint8_t> buffer;
    // The fill leaves 0xcc in whatever part of a stride the descriptor does not cover. Code that
    // steps by the size of its own struct instead of the stated stride then reads rubbish and
    // fails.
    buffer.assign(map.size() * stride, 0xcc);
    for (size_t i = 0; i < map.size(); ++i) std::memcpy(&buffer[i * stride], &map[i], sizeof(map[i]));
    const uint64_t a = reinterpret_cast<uintptr_t>(buffer.data());
    // efi_info stores the address as two 32-bit halves; both are needed, since the test's buffer
    // may lie above 4 GiB.
    bp->efi_info.efi_memmap = static_cast<uint32_t>(a);
    bp->efi_info.efi_memmap_hi = static_cast<uint32_t>(a >> 32);
    bp->efi_info.efi_memdesc_size = static_cast<uint32_t>(stride);
    bp->efi_info.efi_memmap_size = static_cast<uint32_t>(buffer.size());
    return convert_memory_map_to_e820(bp, extension, extension_size);
}

TEST_P(exit_boot_test, e820_types_follow_the_memory_type_and_soft_reserved_rules) {
    struct row {
        uint32_t type;
        uint64_t attribute;
        uint32_t e820;  // 0: no entry
        uint32_t e820_nosoftreserve;
    };
    constexpr uint64_t SP = EFI_MEMORY_SP | 0xf;
    // The SP attribute matters for loader data, boot-services data and conventional memory, which
    // become soft reserved, or plain RAM when nosoftreserve is set. Runtime data with the same
    // attribute stays reserved. Types that map to nothing, such as 16 or 0x80000000, must give no
    // entry at all.
    const row rows[] = {
        {EfiReservedMemoryType, 0xf, 2, 2},
        {EfiLoaderCode, 0xf, 1, 1},
        {EfiLoaderData, SP, 0xefffffff, 1},
        {EfiBootServicesCode, 0xf, 1, 1},
        {EfiBootServicesData, SP, 0xefffffff, 1},
        {EfiRuntimeServicesCode, 0xf, 2, 2},
        {EfiRuntimeServicesData, SP, 2, 2},
        {EfiConventionalMemory, 0xf, 1, 1},
        {EfiConventionalMemory, SP, 0xefffffff, 1},
        {EfiUnusableMemory, 0xf, 5, 5},
        {EfiACPIReclaimMemory, 0xf, 3, 3},
        {EfiACPIMemoryNVS, 0xf, 4, 4},
        {EfiMemoryMappedIO, 0xf, 2, 2},
        {EfiMemoryMappedIOPortSpace, 0xf, 2, 2},
        {EfiPalCode, 0xf, 2, 2},
        {EfiPersistentMemory, 0xf, 7, 7},
        {16, 0xf, 0, 0},
        {0x70000000, 0xf, 0, 0},
        {0x80000000, 0xf, 0, 0},
    };
    for (bool nosoftreserve : {false, true}) {
        boot::stub_opt_nosoftreserve = nosoftreserve ? 1 : 0;
        for (const row& r : rows) {
            *bp = {};
            ASSERT_EQ(convert(bp, {desc(r.type, 0x100000, 0x3000, r.attribute)}), EFI_SUCCESS);
            const uint32_t expected = nosoftreserve ? r.e820_nosoftreserve : r.e820;
            const std::string what = fake::efi_memory_type_text(r.type) + " attribute " + std::to_string(r.attribute) +
                                     (nosoftreserve ? " nosoftreserve" : "");
            // Checked before the early continue because the field must be set even when the map
            // yields no entry.
            EXPECT_EQ(bp->alt_mem_k, 0x8000u);
            if (expected == 0) {
                EXPECT_EQ(bp->e820_entries, 0) << what;
                continue;
            }
            ASSERT_EQ(bp->e820_entries, 1) << what;
            EXPECT_EQ(fake::e820_kind{bp->e820_table[0].type}, fake::e820_kind{expected}) << what;
            EXPECT_EQ(bp->e820_table[0].addr, 0x100000u) << what;
            EXPECT_EQ(bp->e820_table[0].size, 0x3000u) << what;
        }
    }
}

TEST_P(exit_boot_test, contiguous_ranges_of_one_e820_type_merge) {
    const std::vector<efi_memory_desc_t> map = {
        desc(EfiLoaderCode, 0x100000, 0x100000),
        desc(EfiConventionalMemory, 0x200000, 0x200000),  // merges: RAM [1 MiB, 4 MiB)
        desc(0x80000000, 0x400000, 0x1000),               // skipped, not a break
        desc(EfiBootServicesData, 0x400000, 0x100000),    // merges across it
        desc(EfiConventionalMemory, 0x600000, 0x100000),  // gap: new entry
        desc(EfiACPIReclaimMemory, 0x700000, 0x1000),
        desc(EfiACPIReclaimMemory, 0x701000, 0x1000),  // merges
        desc(EfiRuntimeServicesCode, 0x702000, 0x1000),
        desc(EfiMemoryMappedIO, 0x703000, 0x1000),  // both reserved: merges
        desc(EfiConventionalMemory, 0x704000, 0x1000, EFI_MEMORY_SP | 0xf),
        desc(EfiConventionalMemory, 0x705000, 0x1000),  // soft reserved != RAM
    };
    // Eleven descriptors shrink to six entries. Merging needs equal e820 types and touching
    // ranges; the EFI types may differ, as the runtime code and memory-mapped I/O pair shows.
    ASSERT_EQ(convert(bp, map), EFI_SUCCESS);
    std::vector<std::string> got;
    for (const auto& e : e820()) got.push_back(entry_text(e));
    EXPECT_THAT(got, ::testing::ElementsAre(
                         "[0x100000, 0x500000) E820_TYPE_RAM (1)", "[0x600000, 0x700000) E820_TYPE_RAM (1)",
                         "[0x700000, 0x702000) E820_TYPE_ACPI (3)", "[0x702000, 0x704000) E820_TYPE_RESERVED (2)",
                         "[0x704000, 0x705000) E820_TYPE_SOFT_RESERVED (0xefffffff)",
                         "[0x705000, 0x706000) E820_TYPE_RAM (1)"));
}

TEST_P(exit_boot_test, entries_past_128_go_to_the_extension_behind_the_existing_setup_data) {
    struct row {
        const char* what;
        size_t descriptors;
        bool merge_last_two;         // the last two descriptors would merge
        uint64_t extension_entries;  // room; 0 = no extension
        efi_status status;
    };
    // Room is judged when the 129th entry is opened, by the number of descriptors still to come
    // and not by how many entries they will make. With 133 descriptors, 5 remain at that point, so
    // a 4-entry extension is refused even if the last two would merge. Likewise 130 descriptors
    // need room for 2 although one entry results.
    const row rows[] = {
        {"128 fit the table", 128, false, 0, EFI_SUCCESS},
        {"129 without extension", 129, false, 0, EFI_BUFFER_TOO_SMALL},
        {"132 in a 4-entry extension", 132, false, 4, EFI_SUCCESS},
        {"133 in a 4-entry extension", 133, false, 4, EFI_BUFFER_TOO_SMALL},
        {"133 where the last would merge", 133, true, 4, EFI_BUFFER_TOO_SMALL},
        {"129 after merging in an 1-entry extension", 130, true, 1, EFI_BUFFER_TOO_SMALL},
        {"129 after merging, room for the rest", 130, true, 2, EFI_SUCCESS},
    };
    for (const row& r : rows) {
        *bp = {};
        // Two records of earlier steps already in the chain.
        auto* first = static_cast<boot::setup_data*>(fw->alloc_data(32));
        auto* second = static_cast<boot::setup_data*>(fw->alloc_data(32));
        *first = {reinterpret_cast<uintptr_t>(second), boot::SETUP_PCI, 0};
        *second = {0, boot::SETUP_APPLE_PROPERTIES, 0};
        // The chain now runs from first to second and ends there, so second->next is where an
        // extension has to appear.
        bp->hdr.setup_data = reinterpret_cast<uintptr_t>(first);

        auto map = unmerged_map(r.descriptors);
        // The two ranges already touch, so giving them one type is enough to make them merge.
        if (r.merge_last_two) map.back().Type = map[map.size() - 2].Type;
        // A 16-byte setup_data header plus 20 bytes for each entry: 96 bytes for four entries.
        const uint64_t size = 16 + 20 * r.extension_entries;
        auto* extension = r.extension_entries ? static_cast<boot::setup_data*>(fw->alloc_data(size)) : nullptr;
        ASSERT_EQ(convert(bp, map, extension, size), r.status) << r.what;
        // For a refused map the status is the whole contract checked here; the contents of bp are
        // left open.
        if (r.status != EFI_SUCCESS) continue;

        const size_t entries = r.descriptors - (r.merge_last_two ? 1 : 0);
        EXPECT_EQ(bp->e820_entries, entries > 128 ? 128 : entries) << r.what;
        if (entries > 128) {
            // An ASSERT because e820() below reads the extension through this link.
            ASSERT_EQ(second->next, reinterpret_cast<uintptr_t>(extension)) << r.what << ": not at the tail";
            EXPECT_EQ(extension->next, 0u);
            EXPECT_EQ(extension->type, boot::SETUP_E820_EXT);
            // len states the entries written, not the room: in the last row there is space for two
            // and len is 20.
            EXPECT_EQ(extension->len, (entries - 128) * 20) << r.what;
        } else {
            EXPECT_EQ(second->next, 0u) << r.what << ": extension linked without need";
        }
        const auto all = e820();
        ASSERT_EQ(all.size(), entries) << r.what;
        // Comparing entry i with descriptor i works because at most the final two descriptors
        // merge, so the earlier ones keep their index.
        for (size_t i = 0; i < entries; ++i) {
            EXPECT_EQ(all[i].addr, map[i].PhysicalStart) << r.what << " entry " << i;
        }
        EXPECT_EQ(all.back().size, (r.merge_last_two ? 2 : 1) * MiB) << r.what;
    }
}

TEST_P(exit_boot_test, the_extension_follows_a_looping_chain_where_it_closes) {
    // One guard spans the whole loop, so its 20 seconds are shared by all shapes.
    const chains::hang_guard guard;
    for (const chains::shape& s : chains::shapes()) {
        *bp = {};
        const auto placed = chains::place(s, bp, [&](size_t n) { return fw->alloc_data(n); });
        auto* extension = static_cast<boot::setup_data*>(fw->alloc_data(16 + 20));
        // 129 descriptors leave one entry for the extension, which forces the append. In a looping
        // chain the record that points back must be redirected: with successors 1, 2, 1 the third
        // record has to lead to the extension, or the new entry could not be reached.
        ASSERT_EQ(convert(bp, unmerged_map(129), extension, 16 + 20), EFI_SUCCESS) << s.what;
        chains::expect_appended(s, bp, placed, boot::SETUP_E820_EXT);
    }
}

TEST_P(exit_boot_test, merging_goes_on_across_the_table_end) {
    auto map = unmerged_map(129);
    map.push_back(desc(map.back().Type, map.back().PhysicalStart + MiB, MiB));
    // Room for both descriptors left at the 129th entry, one of them merges.
    auto* extension = static_cast<boot::setup_data*>(fw->alloc_data(56));
    // The 130 descriptors give 129 entries, the last of them in the extension. The final
    // descriptor must therefore enlarge an entry outside the table; comparing with the table's
    // last entry would miss the merge.
    ASSERT_EQ(convert(bp, map, extension, 56), EFI_SUCCESS);
    ASSERT_EQ(e820().size(), 129u);
    EXPECT_EQ(e820().back().size, 2 * MiB);
    EXPECT_EQ(extension->len, 20u);
}

// --- The whole exit on an OVMF-like map ------------------------------------

TEST_P(exit_boot_test, exit_fills_efi_info_and_e820_and_calls_nothing_after_exit_boot_services) {
    // 140 descriptors: an extension for 44 entries; the final map is the same.
    fw->set_memory_map_source([] { return unmerged_map(140); });
    // With an empty chain the extension has to become its head, which the last check reads through
    // hdr.setup_data.
    bp->hdr.setup_data = 0;
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);

    EXPECT_TRUE(fw->boot_services_exited());
    EXPECT_EQ(boot_services_exited, 1);
    EXPECT_THAT(calls_after_first_exit(), ::testing::IsEmpty());
    EXPECT_EQ(fw->calls(service::ExitBootServices), 1u);

    const boot::efi_info& info = bp->efi_info;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.efi_loader_signature), 4), native() ? "EL64" : "EL32");
    // The address is split over two 32-bit fields, so the halves are joined before comparing.
    EXPECT_EQ(info.efi_systab | (uint64_t{info.efi_systab_hi} << 32), fw->system_table());
    EXPECT_EQ(info.efi_memdesc_size, 48u);
    EXPECT_EQ(info.efi_memdesc_version, 1u);
    EXPECT_EQ(info.efi_memmap_size, 140u * 48);
    // The map is the one published as the exit-time memory-map table.
    const auto table = fw->config_table(memory_map_table_guid);
    // Must hold before the optional is dereferenced on the next line.
    ASSERT_TRUE(table);
    EXPECT_EQ(info.efi_memmap | (uint64_t{info.efi_memmap_hi} << 32), *table + sizeof(memory_map_record));

    EXPECT_EQ(bp->alt_mem_k, 0x8000u);
    EXPECT_EQ(bp->e820_entries, 128);
    const auto all = e820();
    ASSERT_EQ(all.size(), 140u);
    EXPECT_EQ(all[139].addr, 16 * MiB + 139 * MiB);

    // What outlives the exit: the final map (ACPI reclaim) and the
    // extension (loader data, 16 + 44 * 20 bytes); the pre-exit map is gone.
    std::vector<fake::efi_type> kept;
    for (const auto& b : fw->pool_blocks()) kept.push_back(b.type);
    EXPECT_THAT(kept, ::testing::UnorderedElementsAre(EfiACPIReclaimMemory, EfiLoaderData));
    ASSERT_NE(bp->hdr.setup_data, 0u);
    // Of the 44 entries the extension has room for, 140 - 128 = 12 are used, and len must say 12 *
    // 20 = 240. The other 32 are spare, for a map that grows before the exit.
    EXPECT_EQ(reinterpret_cast<boot::setup_data*>(bp->hdr.setup_data)->len, 12u * 20);
}

TEST_P(exit_boot_test, overflow_after_the_exit_only_returns_a_status) {
    // 50 descriptors before the exit, 140 in the final map: no extension.
    fw->set_memory_map_source([this] { return unmerged_map(fw->calls(service::GetMemoryMap) <= 2 ? 50 : 140); });
    // The larger map shows up when it is too late to allocate: 140 entries need 12 places beyond
    // the table and no extension was prepared. Printing is ruled out as well, since the firmware
    // console went with boot services, so the status is the only report.
    EXPECT_EQ(run_exit_boot(), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(boot_services_exited, 1);
    EXPECT_THAT(calls_after_first_exit(), ::testing::IsEmpty()) << "firmware used after its exit";
    EXPECT_EQ(console_output(), "");
}

TEST_P(exit_boot_test, stale_key_is_refreshed_and_retried_exactly_once) {
    struct row {
        const char* what;
        std::vector<efi_status> exit_results;  // faults of the 1st, 2nd ExitBootServices
        efi_status result;
        unsigned exit_calls;
    };
    const row rows[] = {
        {"stale once", {EFI_INVALID_PARAMETER}, EFI_SUCCESS, 2},
        {"stale twice", {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, EFI_INVALID_PARAMETER, 2},
        {"stale, then another error", {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR, 2},
        {"another first error", {EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR, 1},
    };
    for (const row& r : rows) {
        // A new firmware for each row: fault numbers, the call log and boot_services_exited must
        // all start from zero.
        TearDown();
        SetUp();
        // The map gains a descriptor once the first exit attempt is made.
        fw->set_memory_map_source([this] { return unmerged_map(fw->calls(service::ExitBootServices) ? 61 : 60); });
        for (size_t i = 0; i < r.exit_results.size(); ++i)
            fw->fail(service::ExitBootServices, static_cast<unsigned>(i + 1), r.exit_results[i]);

        EXPECT_EQ(run_exit_boot(), r.result) << r.what;
        EXPECT_EQ(fw->calls(service::ExitBootServices), r.exit_calls) << r.what;
        // Set even when the firmware refused the exit. After a first attempt, boot services may
        // already be partly shut down, so the stub must treat them as gone.
        EXPECT_EQ(boot_services_exited, 1) << r.what;
        std::vector<service> allowed;
        // No pool call is allowed between the two attempts, so the buffer allocated before the
        // first must already have room for the 61st descriptor.
        if (r.exit_calls == 2) allowed = {service::GetMemoryMap, service::ExitBootServices};
        EXPECT_EQ(calls_after_first_exit(), allowed) << r.what;
        if (r.result == EFI_SUCCESS) {
            // The retry's map counts: 61 * 48 = 2928 bytes. Keeping the size from the first fetch
            // would lose the descriptor that was added.
            EXPECT_EQ(bp->efi_info.efi_memmap_size, 61u * 48) << "efi_info describes the old map";
            EXPECT_EQ(bp->e820_entries, 61);
        }
    }
}

TEST_P(exit_boot_test, failures_before_the_exit_leave_nothing_allocated) {
    struct row {
        const char* what;
        service s;
        unsigned nth;
    };
    // 100 descriptors: pool 1 pre-exit map, 2 extension, 3 final map.
    const row rows[] = {
        {"pre-exit map", service::AllocatePool, 1},
        {"extension", service::AllocatePool, 2},
        {"final map", service::AllocatePool, 3},
        {"final map install", service::InstallConfigurationTable, 1},
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        fw->set_memory_map_source([] { return unmerged_map(100); });
        // A later fault leaves more to undo: when the third allocation fails, the pre-exit map and
        // the extension already exist and both have to be freed. An extension is allocated here
        // although 100 entries would fit the table.
        fw->fail(r.s, r.nth, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(run_exit_boot(), EFI_OUT_OF_RESOURCES) << r.what;
        EXPECT_EQ(fw->calls(service::ExitBootServices), 0u) << r.what;
        EXPECT_EQ(boot_services_exited, 0) << r.what;
        EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty()) << r.what;
        EXPECT_FALSE(fw->config_table(memory_map_table_guid)) << r.what;
    }
}

// --- Unaccepted-memory table ---------------------------------------------------

TEST_P(exit_boot_test, unaccepted_table_spans_the_unaccepted_descriptors_in_2_mib_units) {
    struct row {
        const char* what;
        std::vector<efi_memory_desc_t> unaccepted;
        uint64_t phys_base;
        uint64_t size;
    };
    // The start is rounded down and the end up to 2 MiB, and size is the bitmap's length in bytes,
    // one bit for each unit. The 8 KiB around 2 MiB touch two units, so one byte is enough; 2 GiB
    // are 1024 units, or 128 bytes. In the two-range row, 4 GiB + 2 MiB to + 38 MiB is 18 units,
    // hence 3 bytes. In the last row, rounding the end up gives 2^64, which wraps to 0 and must
    // still yield 16 bytes.
    const row rows[] = {
        {"4 KiB each side of 2 MiB", {desc(EfiUnacceptedMemoryType, 0x1ff000, 0x2000)}, 0, 1},
        {"4 GiB to 6 GiB", {desc(EfiUnacceptedMemoryType, 4 * GiB, 2 * GiB)}, 4 * GiB, 128},
        {"two ranges",
         {desc(EfiUnacceptedMemoryType, 4 * GiB + 3 * MiB, MiB),
          desc(EfiUnacceptedMemoryType, 4 * GiB + 36 * MiB, MiB)},
         4 * GiB + 2 * MiB,
         3},
        {"an empty descriptor needs no unit",
         {desc(EfiUnacceptedMemoryType, 64 * GiB, 0), desc(EfiUnacceptedMemoryType, 4 * GiB, 2 * GiB),
          desc(EfiUnacceptedMemoryType, 2 * GiB, 0)},
         4 * GiB,
         128},
        {"the last units below 2^64",
         {desc(EfiUnacceptedMemoryType, 0 - 256 * MiB, 2 * MiB),
          desc(EfiUnacceptedMemoryType, 0 - 2 * MiB, 2 * MiB - 0x1000)},
         0 - 256 * MiB,
         16},
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        // The four ordinary descriptors from 16 MiB on must not widen the span the table covers.
        std::vector<efi_memory_desc_t> m = unmerged_map(4);
        m.insert(m.end(), r.unaccepted.begin(), r.unaccepted.end());
        // The record is laid out by hand, a header followed by the descriptors at 48-byte steps,
        // because this step is called without fetching a map first.
        auto* map = static_cast<memory_map_record*>(fw->alloc_data(sizeof(memory_map_record) + m.size() * 48));
        map->descriptor_size = 48;
        map->map_size = m.size() * 48;
        for (size_t i = 0; i < m.size(); ++i) std::memcpy(map->descriptors + i * 48, &m[i], sizeof(m[i]));

        efi_status s = 0;
        run([&] { s = setup_unaccepted_memory_table(static_cast<uint32_t>(m.size()), map); });
        ASSERT_EQ(s, EFI_SUCCESS) << r.what;
        const auto table = fw->config_table(unaccepted_memory_table_guid);
        ASSERT_TRUE(table) << r.what;
        // Later code finds the table through this global, so it has to name the same address that
        // was installed for the kernel.
        EXPECT_EQ(boot::unaccepted_table, *table);
        const auto* t = reinterpret_cast<const boot::efi_unaccepted_memory*>(*table);
        EXPECT_EQ(t->version, 1u);
        EXPECT_EQ(t->unit_size, 2 * MiB);
        EXPECT_EQ(t->phys_base, r.phys_base) << r.what;
        EXPECT_EQ(t->size, r.size) << r.what;
        const auto* bits = reinterpret_cast<const uint8_t*>(t + 1);
        // This step creates the bitmap with no unit marked; the bits are set later, during the
        // e820 conversion.
        EXPECT_EQ(std::vector<uint8_t>(bits, bits + r.size), std::vector<uint8_t>(r.size, 0)) << r.what;
        // Memory of this type is kept after the exit, so the table is still there for the kernel.
        EXPECT_EQ(fw->pool_types().back(), EfiACPIReclaimMemory);
    }
}

TEST_P(exit_boot_test, unaccepted_table_of_the_firmware_or_none) {
    const std::vector<efi_memory_desc_t> m = {desc(EfiUnacceptedMemoryType, 4 * GiB, 64 * MiB)};
    auto* map = static_cast<memory_map_record*>(fw->alloc_data(sizeof(memory_map_record) + 48));
    map->descriptor_size = 48;
    map->map_size = 48;
    std::memcpy(map->descriptors, &m[0], sizeof(m[0]));
    auto* own = static_cast<boot::efi_unaccepted_memory*>(fw->alloc_data(64));
    *own = {1, 0x1000, 4 * GiB, 8};
    fw->add_config_table(unaccepted_memory_table_guid, reinterpret_cast<uintptr_t>(own));

    efi_status s = 0;
    run([&] { s = setup_unaccepted_memory_table(1, map); });
    EXPECT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(boot::unaccepted_table, reinterpret_cast<uintptr_t>(own));
    // The map does contain unaccepted memory, so without the firmware's table one would have been
    // built. Zero allocations show that the existing one was taken over.
    EXPECT_EQ(fw->calls(service::AllocatePool), 0u) << "a second table was built";

    // An unknown version has to be an error. Building a second table instead would leave two that
    // disagree.
    own->version = 2;
    boot::unaccepted_table = 0;
    run([&] { s = setup_unaccepted_memory_table(1, map); });
    EXPECT_EQ(s, EFI_UNSUPPORTED);
    EXPECT_EQ(console_output(), "EFI stub: ERROR: Unknown version of unaccepted memory table\n");

    // Without unaccepted descriptors and without a firmware table: no table.
    TearDown();
    SetUp();
    fw->set_memory_map_source([] { return unmerged_map(10); });
    // Runs the whole exit to show that a map without unaccepted memory boots normally, with no
    // table installed and the global still 0.
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    EXPECT_EQ(boot::unaccepted_table, 0u);
    EXPECT_FALSE(fw->config_table(unaccepted_memory_table_guid));
}

// From 2 MiB to the top of the address space the table would take 2^40
// bytes; its size must not wrap to a small table that covers nothing.
TEST_P(exit_boot_test, unaccepted_table_too_large_for_the_firmware_is_refused) {
    fw->set_memory_map_source([] {
        auto m = unmerged_map(4);
        m.push_back(desc(EfiUnacceptedMemoryType, 2 * MiB, 8 * MiB));
        // Two small ranges at opposite ends make the span huge: nearly 2^64 bytes in 2 MiB units
        // of one bit each take 2^40 bytes. Cut to 32 bits that is 0, a size an allocation might
        // grant.
        m.push_back(desc(EfiUnacceptedMemoryType, 0 - 8 * MiB, 2 * MiB));
        return m;
    });
    EXPECT_EQ(run_exit_boot(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_output(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\n");
    EXPECT_FALSE(fw->config_table(unaccepted_memory_table_guid));
    EXPECT_EQ(boot::unaccepted_table, 0u);
    // The refusal comes while boot services are still running, which is also what allows the
    // message to be printed.
    EXPECT_EQ(fw->calls(service::ExitBootServices), 0u);
}

TEST_P(exit_boot_test, unaccepted_table_failures_report_and_free) {
    struct row {
        service s;
        const char* message;
    };
    const row rows[] = {
        {service::AllocatePool, "EFI stub: ERROR: Failed to allocate unaccepted memory config table\n"},
        {service::InstallConfigurationTable, "EFI stub: ERROR: Failed to install unaccepted memory config table!\n"},
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        fw->set_memory_map_source([] {
            auto m = unmerged_map(4);
            m.push_back(desc(EfiUnacceptedMemoryType, 4 * GiB, 64 * MiB));
            return m;
        });
        // The pre-exit map is pool 1; the table is pool 2 and the first installation.
        fw->fail(r.s, r.s == service::AllocatePool ? 2 : 1, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(run_exit_boot(), EFI_OUT_OF_RESOURCES) << r.message;
        EXPECT_EQ(console_output(), r.message);
        // Covers the pre-exit map as well as the table, since both were allocated by the time the
        // installation fails.
        EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty()) << r.message;
        EXPECT_EQ(fw->calls(service::ExitBootServices), 0u);
        // After a failed installation the table is freed, so a global still holding its address
        // would lead later code into released memory.
        EXPECT_EQ(boot::unaccepted_table, 0u);
    }
}

TEST_P(exit_boot_test, unaccepted_memory_is_marked_in_the_firmware_table_and_listed_as_ram) {
    // The firmware's own table, with its own unit size (1 MiB from 2 MiB),
    // mirrored in the physical memory the marking reaches.
    auto* own = static_cast<boot::efi_unaccepted_memory*>(fw->alloc_data(64));
    *own = {1, static_cast<uint32_t>(MiB), 2 * MiB, 8};
    const uint64_t table = reinterpret_cast<uintptr_t>(own);
    // The step that marks ranges goes through the fake physical memory, while the table's header
    // is found at its address in the test. Both copies must hold the same header when the run
    // starts; the bits are then read back from the physical one.
    std::memcpy(fake::phys_region(table, sizeof(*own) + 8), own, sizeof(*own));
    fw->add_config_table(unaccepted_memory_table_guid, table);
    fw->set_memory_map_source([] {
        return std::vector<efi_memory_desc_t>{
            desc(EfiConventionalMemory, 2 * MiB, 2 * MiB),
            desc(EfiUnacceptedMemoryType, 4 * MiB, 4 * MiB),
            desc(EfiConventionalMemory, 8 * MiB, 2 * MiB),
            desc(EfiUnacceptedMemoryType, 16 * MiB, 2 * MiB),
        };
    });
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    EXPECT_EQ(boot::unaccepted_table, table);
    // One entry is the firmware's unaccepted-memory table, the other the exit-time memory map.
    EXPECT_EQ(fw->config_tables().size(), 2u) << "a second unaccepted-memory table";
    // Units from 2 MiB: 2-5 ([4, 8) MiB) and 14-15 ([16, 18) MiB).
    const uint8_t* bits = fake::phys_bytes(table + sizeof(*own), 2);
    // Bit n of the bitmap stands for 2 MiB + n MiB. Units 2 to 5 set bits 2 to 5 of the first
    // byte, 0x04 + 0x08 + 0x10 + 0x20 = 0x3c.
    EXPECT_EQ(bits[0], 0x3c);
    // Units 14 and 15 are bits 6 and 7 of the second byte, 0x40 + 0x80 = 0xc0. All range borders
    // fall on whole units, so nothing needs accepting on the spot.
    EXPECT_EQ(bits[1], 0xc0);
    EXPECT_THAT(fake::accept_calls(), ::testing::IsEmpty()) << "accepted at once";

    std::vector<std::string> got;
    for (const auto& e : e820()) got.push_back(entry_text(e));
    // Unaccepted memory is reported as RAM and merges with its conventional neighbours, so [2, 10)
    // MiB is a single entry. Just the bitmap tells the two kinds apart.
    EXPECT_THAT(got, ::testing::ElementsAre("[0x200000, 0xa00000) E820_TYPE_RAM (1)",
                                            "[0x1000000, 0x1200000) E820_TYPE_RAM (1)"));
}

// --- Memory-acceptance protocol ----------------------------------------------

TEST_P(exit_boot_test, acceptance_protocol_is_called_once_and_never_stops_the_boot) {
    // No acceptance protocol is registered yet; its absence is normal and must cause neither a
    // call nor a message.
    run([] { accept_memory_protocol_step(); });
    EXPECT_EQ(fw->calls(service::AcceptMemory), 0u);
    EXPECT_EQ(console_output(), "");

    fw->memory_attributes().add_accept_protocol(EFI_SUCCESS);
    run([] { accept_memory_protocol_step(); });
    EXPECT_EQ(fw->calls(service::AcceptMemory), 1u);
    EXPECT_EQ(console_output(), "");

    TearDown();
    SetUp();
    fw->memory_attributes().add_accept_protocol(EFI_DEVICE_ERROR);
    run([] { accept_memory_protocol_step(); });
    EXPECT_EQ(fw->calls(service::AcceptMemory), 1u);
    // A failing protocol is reported and nothing more: the step hands no status to its caller.
    EXPECT_EQ(console_output(), "EFI stub: ERROR: Memory acceptance protocol failed\n");
}

// --- PCI bus-master shutdown -----------------------------------------------------

TEST_P(exit_boot_test, pci_shutdown_disconnects_off_bus_0_and_clears_bridge_bus_mastering) {
    for (bool requested : {false, true}) {
        TearDown();
        SetUp();
        const uint64_t handles[] = {
            fw->pci_io().add_device(0, 0x0200, 0x7),  // bus 0: keeps its driver
            fw->pci_io().add_device(1, 0x0300, 0x7),  // VGA: keeps its driver
            fw->pci_io().add_device(1, 0x0200, 0x7),
            fw->pci_io().add_device(2, 0x0604, 0x7),  // bridge with bus mastering
            fw->pci_io().add_device(3, 0x0604, 0x3),  // bridge without
            fw->pci_io().add_device(0, 0x0604, 0x6),  // bridge on bus 0
        };
        stub_opt_disable_early_pci_dma = requested ? 1 : 0;
        fw->set_memory_map_source([] { return unmerged_map(8); });
        // Goes through exit_boot() and not the shutdown step directly, so it also shows that the
        // option decides whether the step runs at all.
        ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
        if (!requested) {
            // Off unless "efi=disable_early_pci_dma".
            EXPECT_EQ(fw->calls(service::LocateHandle), 0u);
            EXPECT_THAT(fw->disconnected(), ::testing::IsEmpty());
            EXPECT_EQ(fw->pci_io().command(handles[3]), 0x7);
            continue;
        }
        // Two separate rules apply. Devices off bus 0 lose their driver unless they are VGA, which
        // leaves the last three of that kind; bridges lose bus mastering on whichever bus they
        // sit.
        EXPECT_THAT(fw->disconnected(), ::testing::UnorderedElementsAre(handles[2], handles[3], handles[4]));
        EXPECT_EQ(fw->pci_io().command(handles[0]), 0x7);
        EXPECT_EQ(fw->pci_io().command(handles[1]), 0x7);
        EXPECT_EQ(fw->pci_io().command(handles[2]), 0x7) << "only bridges lose bus mastering";
        // Bus mastering is bit 2 of the command register, value 4. It is cleared and the rest
        // kept: 0x7 becomes 0x3 here, and 0x6 becomes 0x2 for the bridge on bus 0.
        EXPECT_EQ(fw->pci_io().command(handles[3]), 0x3);
        EXPECT_EQ(fw->pci_io().command(handles[4]), 0x3);
        EXPECT_EQ(fw->pci_io().command(handles[5]), 0x2) << "bridges on bus 0 too";
        // Two writes for three bridges: the one with command 0x3 has the bit clear already and
        // must be left alone.
        EXPECT_EQ(fw->calls(service::PciWrite), 2u) << "a bridge without bus mastering was written";
        EXPECT_EQ(console_output(), "");
    }
}

TEST_P(exit_boot_test, pci_shutdown_failures_report_and_the_exit_goes_on) {
    struct row {
        service s;
        unsigned nth;
        efi_status status;
        const char* message;
    };
    // LocateHandle is called twice, first for the size and then for the handles, so the step can
    // fail before and after its allocation. AllocatePool 1 is the handle buffer because the step
    // runs alone here, without the pools of exit_boot().
    const row rows[] = {
        {service::LocateHandle, 1, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"},
        {service::LocateHandle, 2, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"},
        {service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n"},
        {service::PciWrite, 1, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to disable PCI busmastering\n"},
    };
    for (const row& r : rows) {
        TearDown();
        SetUp();
        const uint64_t first = fw->pci_io().add_device(1, 0x0604, 0x7);
        const uint64_t second = fw->pci_io().add_device(2, 0x0604, 0x7);
        stub_opt_disable_early_pci_dma = 1;
        fw->fail(r.s, r.nth, r.status);
        run([] { disable_pci_bus_mastering(); });
        EXPECT_EQ(console_output(), r.message);
        // Matters most when the second LocateHandle fails, as the buffer has been allocated by
        // then.
        EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty()) << r.message;
        if (r.s == service::PciWrite) {
            // The first write fails, the next handle is still served.
            EXPECT_EQ(fw->calls(service::PciWrite), 2u);
            // The order in which the two bridges are served is left open, so the sum is compared:
            // one keeps 0x7 after the failed write and the other ends at 0x3.
            EXPECT_EQ(fw->pci_io().command(first) + fw->pci_io().command(second), 0x7 + 0x3);
        }
    }
    // No PCI I/O handles at all: silent.
    TearDown();
    SetUp();
    // With no handles registered, the first LocateHandle finds nothing. That answer must not be
    // reported like the device error in the table above.
    run([] { disable_pci_bus_mastering(); });
    EXPECT_EQ(console_output(), "");
}

}  // namespace
