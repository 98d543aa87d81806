// Boot-services helpers: configuration tables, page allocation, the
// memory-map snapshot, the key wait.
#include <cstring>

#include "stub_fixture.h"

namespace {

using namespace efi;
using fakefw::service;

// The helpers run inside run(), and the fake firmware's records of requests, frees, pool blocks
// and events are checked afterwards. Several tests keep one fake for all their rows, so they
// compare counters with a value taken before the call.
class services : public stub_test {};
STUB_FORMS(services);

constexpr efi_guid_t guid_a = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr efi_guid_t guid_b = {0x99aabbcc, 0xddee, 0xff00, {8, 7, 6, 5, 4, 3, 2, 1}};

TEST_P(services, config_table_lookup) {
    // guid_b is listed first, so a lookup that ignores the GUID and takes the first entry returns
    // 0x2000 for guid_a and fails.
    fw->add_config_table(guid_b, 0x2000);
    fw->add_config_table(guid_a, 0x3000);
    fw->add_config_table(guid_a, 0x4000);  // listed twice: the first counts
    run([&] {
        EXPECT_EQ(find_config_table(&guid_a), 0x3000u);
        EXPECT_EQ(find_config_table(&guid_b), 0x2000u);
        // Flips one bit in each of the 16 bytes in turn, so a comparison that skips any part of
        // the GUID is caught. Zero is the answer for no match.
        for (unsigned byte = 0; byte < 16; ++byte) {
            efi_guid_t other = guid_a;
            reinterpret_cast<uint8_t*>(&other)[byte] ^= 0x40;
            EXPECT_EQ(find_config_table(&other), 0u) << "GUID differing in byte " << byte;
        }
    });
}

TEST_P(services, allocate_pages_below_asks_for_the_last_byte_of_a_whole_page) {
    struct row {
        uint64_t size;
        uint64_t highest;
        uint64_t asked_native;  // max address handed to AllocatePages
        uint64_t asked_32;
        uint64_t pages;
    };
    // The limit is cut to the end of the last page that fits entirely: 0x12345 + 1 rounds down to
    // 0x12000, less 1 is 0x11fff. Limits already ending a page stay as they are. In the 32-bit
    // form anything above 0xffffffff is lowered to that. Sizes round up, so 0x1001 needs two
    // pages.
    const row rows[] = {
        {1, 0x12345, 0x11fff, 0x11fff, 1},
        {0x1000, ~0ull, ~0ull, 0xffffffffull, 1},
        {0x1001, 0x100000fffull, 0x100000fffull, 0xffffffffull, 2},
        {0x3000, 0xfff, 0xfff, 0xfff, 3},
        {0x2000, 0x7fffffff, 0x7fffffff, 0x7fffffff, 2},
    };
    for (const row& r : rows) {
        const size_t before = fw->page_requests().size();
        run([&] {
            uint64_t address = 0x5a5a;
            const efi_status s = allocate_pages_below(r.size, &address, r.highest);
            // Either outcome is accepted, because three pages cannot fit below 0xfff. The request
            // itself is checked after the call in both cases.
            if (s == EFI_SUCCESS) {
                EXPECT_EQ(address % 0x1000, 0u);
                // Checks the last byte of the block, since the limit is inclusive.
                EXPECT_LE(address + r.pages * 0x1000 - 1, native() ? r.asked_native : r.asked_32);
                release_pages(r.size, address);
            } else {
                EXPECT_EQ(address, 0x5a5au) << "written on failure";
            }
        });
        ASSERT_EQ(fw->page_requests().size(), before + 1) << "highest 0x" << std::hex << r.highest;
        const auto& q = fw->page_requests().back();
        EXPECT_EQ(q.type, AllocateMaxAddress);
        EXPECT_EQ(q.memory_type, EfiLoaderData);
        EXPECT_EQ(q.pages, r.pages);
        EXPECT_EQ(q.max_address, native() ? r.asked_native : r.asked_32) << std::hex << "highest 0x" << r.highest;
    }
    EXPECT_THAT(fw->page_blocks(), ::testing::IsEmpty());
}

TEST_P(services, allocate_pages_below_a_limit_inside_the_first_page_finds_nothing) {
    // Even 0xffe + 1 rounds down to 0, and subtracting 1 would wrap to all ones, meaning no limit.
    // Such values must be turned away before the firmware is called; 0xfff is the smallest limit
    // that holds a page.
    for (uint64_t highest : {0ull, 0x800ull, 0xffeull}) {
        run([&] {
            uint64_t address = 0x5a5a;
            EXPECT_EQ(allocate_pages_below(0x1000, &address, highest), EFI_NOT_FOUND);
            EXPECT_EQ(address, 0x5a5au);
        });
    }
    EXPECT_EQ(fw->calls(service::AllocatePages), 0u) << "no limit must never become all ones";
}

TEST_P(services, allocate_pages_below_passes_failures_on) {
    fw->fail(service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    run([&] {
        uint64_t address = 0x5a5a;
        EXPECT_EQ(allocate_pages_below(0x1000, &address, ~0ull), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(address, 0x5a5au);
    });
}

TEST_P(services, release_pages_rounds_up_and_ignores_size_zero) {
    run([&] {
        uint64_t a = 0, b = 0;
        ASSERT_EQ(allocate_pages_below(1, &a, ~0ull), EFI_SUCCESS);
        ASSERT_EQ(allocate_pages_below(0x2001, &b, ~0ull), EFI_SUCCESS);
        // Had size zero freed anything, three frees would be recorded below instead of two.
        release_pages(0, a);
        release_pages(1, a);
        release_pages(0x2001, b);
    });
    ASSERT_EQ(fw->page_frees().size(), 2u);
    EXPECT_EQ(fw->page_frees()[0].pages, 1u);
    EXPECT_EQ(fw->page_frees()[1].pages, 3u);
    EXPECT_THAT(fw->page_blocks(), ::testing::IsEmpty());
}

TEST_P(services, memory_map_snapshot_holds_the_current_map_with_room_to_spare) {
    // The plain form goes first, because freeing the record does not remove its
    // configuration-table entry. In the other order the check for no entry would fail.
    for (bool install : {false, true}) {
        const uint64_t probed = fw->memory_map().size() * 48;
        memory_map_record* map = nullptr;
        run([&] { ASSERT_EQ(snapshot_memory_map(&map, install), EFI_SUCCESS); });
        ASSERT_NE(map, nullptr);
        // The spare room is 32 descriptors of 48 bytes, 1536 bytes. It is needed because
        // allocating the record changes the map after its size was probed.
        EXPECT_EQ(map->buffer_size, probed + 32 * 48);
        EXPECT_EQ(map->descriptor_size, 48u);
        EXPECT_EQ(map->descriptor_version, 1u);
        // The keys match only if nothing changed the map after it was read, so the read has to
        // come after both the allocation and the install.
        EXPECT_EQ(map->map_key, fw->map_key());
        // The record's own allocation split a free run: the map grew.
        const auto now = fw->memory_map();
        EXPECT_GT(map->map_size, probed);
        ASSERT_EQ(map->map_size, now.size() * 48);
        for (size_t i = 0; i < now.size(); ++i) {
            efi_memory_desc_t d;
            // Steps by the firmware's descriptor size, which UEFI allows to be larger than the
            // structure. Stepping by sizeof(d) could drift off the entries.
            std::memcpy(&d, map->descriptors + i * map->descriptor_size, sizeof(d));
            EXPECT_EQ(fake::efi_type{d.Type}, fake::efi_type{now[i].Type}) << "descriptor " << i;
            EXPECT_EQ(d.PhysicalStart, now[i].PhysicalStart) << "descriptor " << i;
            EXPECT_EQ(d.NumberOfPages, now[i].NumberOfPages) << "descriptor " << i;
        }
        EXPECT_EQ(fw->pool_types().back(), install ? EfiACPIReclaimMemory : EfiLoaderData);
        const std::optional<uint64_t> published =
            install ? std::optional<uint64_t>(reinterpret_cast<uintptr_t>(map)) : std::nullopt;
        EXPECT_EQ(fw->config_table(memory_map_table_guid), published);
        run([&] { bs_free_pool(map); });
    }
}

TEST_P(services, memory_map_snapshot_failures_leave_nothing_behind) {
    struct row {
        const char* what;
        service svc;
        unsigned nth;
        efi_status injected;
        bool install;
        efi_status expected;
    };
    // The size probe is expected to answer that the buffer is too small. Success or another error
    // there becomes EFI_LOAD_ERROR, whereas later failures are returned unchanged.
    const row rows[] = {
        {"size probe answers success", service::GetMemoryMap, 1, EFI_SUCCESS, false, EFI_LOAD_ERROR},
        {"size probe fails", service::GetMemoryMap, 1, EFI_INVALID_PARAMETER, true, EFI_LOAD_ERROR},
        {"pool allocation fails", service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, true, EFI_OUT_OF_RESOURCES},
        {"install fails", service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, true, EFI_OUT_OF_RESOURCES},
        {"read fails, not installed", service::GetMemoryMap, 2, EFI_DEVICE_ERROR, false, EFI_DEVICE_ERROR},
        {"read fails after install", service::GetMemoryMap, 2, EFI_BUFFER_TOO_SMALL, true, EFI_BUFFER_TOO_SMALL},
    };
    for (const row& r : rows) {
        fw->fail(r.svc, r.nth, r.injected);
        memory_map_record* map = nullptr;
        run([&] { EXPECT_EQ(snapshot_memory_map(&map, r.install), r.expected) << r.what; });
        EXPECT_EQ(map, nullptr) << r.what;
        EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty()) << r.what;
        // In the last row the record was already installed when the read failed. It must be
        // withdrawn as well as freed, or the entry would point at freed memory.
        EXPECT_EQ(fw->config_table(memory_map_table_guid), std::nullopt) << r.what;
    }
}

TEST_P(services, key_wait_with_timeout) {
    struct row {
        const char* what;
        std::optional<uint64_t> key_after_us;
        uint64_t timeout_us;
        std::optional<service> failing;
        efi_status expected;
    };
    // Rows with a failing service have a key ready at once, so the wait would succeed without the
    // injected error.
    const row rows[] = {
        {"key before the time-out", 500000, 1000000, {}, EFI_SUCCESS},
        {"key after the time-out", 2000000, 1000000, {}, EFI_TIMEOUT},
        {"no key at all", {}, 1000000, {}, EFI_TIMEOUT},
        {"CreateEvent fails", 0, 1000000, service::CreateEvent, EFI_OUT_OF_RESOURCES},
        {"SetTimer fails", 0, 1000000, service::SetTimer, EFI_OUT_OF_RESOURCES},
        {"WaitForEvent fails", 0, 1000000, service::WaitForEvent, EFI_OUT_OF_RESOURCES},
        {"ReadKeyStroke fails", 0, 1000000, service::ReadKeyStroke, EFI_DEVICE_ERROR},
    };
    for (const row& r : rows) {
        fakefw::firmware& f = *fw;
        const unsigned created = f.calls(service::CreateEvent);
        const uint64_t start = f.clock_us();
        if (r.key_after_us) f.queue_key({0, u'y'}, *r.key_after_us);
        if (r.failing) f.fail(*r.failing, 1, r.expected);
        efi_input_key_t key{0xffff, 0xffff};
        run([&] {
            efi_input_key_t k{0xffff, 0xffff};  // on the low stack: firmware writes it
            EXPECT_EQ(wait_for_key_or_timeout(r.timeout_us, &k), r.expected) << r.what;
            key = k;
        });
        // The failed CreateEvent call counts too, so every row adds exactly one.
        EXPECT_EQ(f.calls(service::CreateEvent), created + 1) << r.what;
        EXPECT_EQ(f.open_events(), 0u) << r.what << ": timer left open";
        if (r.expected == EFI_SUCCESS) {
            EXPECT_EQ(key.UnicodeChar, u'y') << r.what;
            // The fake clock makes this exact: a key at 500000 must end the wait then, not at the
            // 1000000 time-out.
            EXPECT_EQ(f.clock_us() - start, *r.key_after_us) << r.what;
        }
        if (r.expected == EFI_TIMEOUT) {
            EXPECT_EQ(f.clock_us() - start, r.timeout_us) << r.what;
        }
        // Drop a key that was not read before the next row.
        run([&] {
            // Five seconds outlasts the latest key, due at 2000000, which is still pending after
            // its row timed out. Left queued, it would answer the "no key at all" row.
            efi_input_key_t k;
            (void)wait_for_key_or_timeout(5000000, &k);
        });
    }
}

TEST_P(services, key_wait_without_console_input_is_unsupported) {
    fw->remove_con_in();
    run([&] {
        efi_input_key_t key;
        EXPECT_EQ(wait_for_key_or_timeout(1000, &key), EFI_UNSUPPORTED);
    });
    // Console input is checked before the timer is created, so this path has no event to close.
    EXPECT_EQ(fw->calls(service::CreateEvent), 0u);
}

}  // namespace
