// Firmware-call layer: status widening and narrowing, out-values with a
// stale high half, Exit and its status in both forms.
#include <vector>

#include "stub_fixture.h"

namespace {

using namespace efi;

// Checks how calls travel between the 64-bit stub code and a firmware that may use 64-bit or
// 32-bit words. Apart from the plain status conversion, the cases are parameterised over both
// forms, and native() picks the expected value where the two differ. A case prepares the fake
// firmware fw first, with its handles, protocols and faults, then makes the calls inside run(),
// and mostly reads the fake's records afterwards. Faults are keyed by service and call number, so
// they must be set before the calls they are meant to hit.
TEST(status_width, widening_and_narrowing) {
    struct row {
        uint32_t word;
        efi_status wide;
    };
    // The error flag is bit 31 in the narrow form and bit 63 in the wide one; the other bits keep
    // their place. So 0x80000005 becomes 0x8000000000000005, while 0x7fffffff has no flag and
    // passes unchanged. The loop checks a row in both directions, so a new row must be an exact
    // pair.
    const row rows[] = {
        {0x00000000u, EFI_SUCCESS},
        {0x80000005u, EFI_BUFFER_TOO_SMALL},
        {0x80000002u, EFI_INVALID_PARAMETER},
        {0x80000012u, EFI_TIMEOUT},
        {0x00000005u, 0x5},  // a warning keeps its value
        {0x7fffffffu, 0x7fffffffull},
        {0xffffffffu, 0x800000007fffffffull},
    };
    for (const row& r : rows) {
        EXPECT_EQ(widen_status32(r.word), r.wide) << std::hex << "word 0x" << r.word;
        EXPECT_EQ(narrow_status32(r.wide), r.word) << std::hex << "status 0x" << r.wide;
    }
}

// Data the 32-bit form hands to the firmware lives in the image (here: the
// non-PIE test binary) or on the low stack, never on the test's own stack.
constexpr efi_guid_t pci_io = {0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr efi_guid_t global = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

class call_layer : public stub_test {};
STUB_FORMS(call_layer);

TEST_P(call_layer, out_values_with_stale_high_half_read_correctly) {
    const uint64_t handle = fw->new_handle();
    const uint64_t interface = fw->memory_base() + 0x1230;
    fw->add_protocol(handle, LOADED_IMAGE_PROTOCOL_GUID, interface);
    run([&] {
        // A 32-bit firmware writes four bytes of an out-value. With the upper half preset to
        // 0xdeadbeef, a layer that left those bits alone would return a wrong handle or address; a
        // zero preset would hide that.
        uint64_t got = 0xdeadbeef00000000ull;
        EXPECT_EQ(bs_handle_protocol(handle, &LOADED_IMAGE_PROTOCOL_GUID, &got), EFI_SUCCESS);
        EXPECT_EQ(got, interface);

        // Unlike key and dsize, size is also an input here, the room in the buffer, so it starts
        // as a real 0. The call still has to deliver the descriptor size together with
        // EFI_BUFFER_TOO_SMALL.
        uint64_t size = 0;
        uint64_t key = 0xdeadbeef00000000ull;
        uint64_t dsize = 0xdeadbeef00000000ull;
        uint32_t version = 0;
        EXPECT_EQ(bs_get_memory_map(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(dsize, 48u);
        uint8_t map[4096];
        // The probe has replaced size with the number of bytes needed, so the real capacity must
        // be stored again before the second call.
        size = sizeof(map);
        EXPECT_EQ(bs_get_memory_map(&size, map, &key, &dsize, &version), EFI_SUCCESS);
        EXPECT_EQ(key, fw->map_key());
        EXPECT_EQ(size, fw->memory_map().size() * 48);

        void* pool = reinterpret_cast<void*>(0xdeadbeef00000000ull);
        EXPECT_EQ(bs_allocate_pool(EfiLoaderData, 100, &pool), EFI_SUCCESS);
        // Has to be compared before bs_free_pool, while the block is still in the fake's list.
        EXPECT_EQ(fw->pool_blocks().at(0).address, reinterpret_cast<uintptr_t>(pool));
        EXPECT_EQ(bs_free_pool(pool), EFI_SUCCESS);
    });
}

TEST_P(call_layer, firmware_statuses_arrive_widened) {
    // The number is which call of that service fails, counted from 1. Only the first
    // LocateProtocol call is hit, so the second one below shows that a fault does not stick.
    fw->fail(fakefw::service::AllocatePool, 1, EFI_BUFFER_TOO_SMALL);
    fw->fail(fakefw::service::LocateProtocol, 1, EFI_SECURITY_VIOLATION);
    run([&] {
        void* pool = nullptr;
        EXPECT_EQ(bs_allocate_pool(EfiLoaderData, 16, &pool), EFI_BUFFER_TOO_SMALL);
        uint64_t iface = 0;
        EXPECT_EQ(bs_locate_protocol(&MEMORY_ATTRIBUTE_PROTOCOL_GUID, 0, &iface), EFI_SECURITY_VIOLATION);
        // Not faulted: the fake's own answer.
        EXPECT_EQ(bs_locate_protocol(&MEMORY_ATTRIBUTE_PROTOCOL_GUID, 0, &iface), EFI_NOT_FOUND);
    });
}

TEST_P(call_layer, exit_gets_the_status_in_the_firmwares_width) {
    // exit_to_firmware does not come back to its caller, so the case uses fw->run, whose outcome
    // tells how the run ended. The outcome holds the status in wide form, while
    // exit_status_arrived() shows the word the firmware received: 0x8000000000000002 natively,
    // 0x80000002 in the 32-bit form.
    const fakefw::outcome o = fw->run([] { exit_to_firmware(0x1000, EFI_INVALID_PARAMETER); });
    ASSERT_EQ(o.how, fakefw::outcome::exit_called);
    EXPECT_EQ(o.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw->exit_status_arrived(), native() ? EFI_INVALID_PARAMETER : 0x80000002u);
}

TEST_P(call_layer, exit_that_returns_halts) {
    // The fault makes the firmware's Exit return. There is no caller left to go back to, so
    // halting is the accepted end.
    fw->fail(fakefw::service::Exit, 1, EFI_INVALID_PARAMETER);
    const fakefw::outcome o = fw->run([] { exit_to_firmware(0x1000, EFI_LOAD_ERROR); });
    EXPECT_EQ(o.how, fakefw::outcome::halted);
}

TEST_P(call_layer, sixty_four_bit_arguments_keep_their_high_half) {
    // A relative timer of 500 s is 5e9 units of 100 ns: more than 32 bits.
    run([&] {
        uint64_t event = 0xdeadbeef00000000ull;
        // An ASSERT inside the lambda leaves the lambda and not the test, so the checks after
        // run() are still made when this one fails.
        ASSERT_EQ(bs_create_event(EVT_TIMER, 0, &event), EFI_SUCCESS);
        EXPECT_EQ(bs_set_timer(event, TimerRelative, 5000000000ull), EFI_SUCCESS);
        EXPECT_EQ(bs_close_event(event), EFI_SUCCESS);
    });
    // 5000000000 does not fit 32 bits; with the high half lost the request would arrive as
    // 705032704.
    EXPECT_THAT(fw->timer_requests(), ::testing::ElementsAre(5000000000ull));
}

// A pool size or page count beyond 32 bits reaches a native firmware whole;
// a 32-bit one cannot hold it and is not called with the cut value.
TEST_P(call_layer, sizes_beyond_32_bits_are_never_cut) {
    // Cut to 32 bits this value is 1, a size the firmware could easily grant. A truncating layer
    // would therefore report success here instead of failing by chance.
    constexpr uint64_t too_many = (uint64_t{1} << 32) + 1;
    run([&] {
        void* pool = nullptr;
        EXPECT_EQ(bs_allocate_pool(EfiLoaderData, too_many, &pool), EFI_OUT_OF_RESOURCES);
        uint64_t memory = 0;
        const efi_status s = bs_allocate_pages(AllocateAnyPages, EfiLoaderData, too_many, &memory);
        // The native firmware receives the request and may refuse it with an error of its choice,
        // so just the error bit is required. In the 32-bit form the layer answers by itself, with
        // a fixed status.
        EXPECT_NE(s & EFI_ERROR_BIT, 0u) << std::hex << s;
        if (!native()) {
            EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
        }
    });
    EXPECT_EQ(fw->calls(fakefw::service::AllocatePool), native() ? 1u : 0u);
    if (native()) {
        // Requests are recorded even when refused, which is why this list has an entry while
        // page_blocks() stays empty.
        EXPECT_EQ(fw->page_requests().at(0).pages, too_many);
    } else {
        EXPECT_THAT(fw->page_requests(), ::testing::IsEmpty());
    }
    EXPECT_THAT(fw->page_blocks(), ::testing::IsEmpty());
    EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty());
}

TEST_P(call_layer, handle_buffers_have_the_firmwares_handle_width) {
    std::vector<uint64_t> handles;
    for (int i = 0; i < 3; ++i) {
        handles.push_back(fw->new_handle());
        fw->add_protocol(handles.back(), pci_io, 0x100 + i);
    }
    std::vector<uint64_t> found;
    run([&] {
        constexpr uint32_t by_protocol = 2;
        uint64_t size = 0xdeadbeef00000000ull;
        // With a null buffer both forms must report the size needed, whatever stale value size
        // holds.
        ASSERT_EQ(bs_locate_handle(by_protocol, &pci_io, 0, &size, nullptr), EFI_BUFFER_TOO_SMALL);
        ASSERT_EQ(size, 3 * firmware_handle_size());
        uint8_t buffer[64];
        ASSERT_EQ(bs_locate_handle(by_protocol, &pci_io, 0, &size, buffer), EFI_SUCCESS);
        // Entries are as wide as the firmware's handles, so three of them take 24 bytes natively
        // and 12 in the 32-bit form. Reading the buffer as 64-bit values would join two narrow
        // handles; handle_at steps by the right width.
        for (uint64_t i = 0; i < size / firmware_handle_size(); ++i) found.push_back(handle_at(buffer, i));
        for (uint64_t h : found) EXPECT_EQ(bs_disconnect_controller(h, 0, 0), EFI_SUCCESS);
    });
    EXPECT_THAT(found, ::testing::UnorderedElementsAreArray(handles));
    EXPECT_THAT(fw->disconnected(), ::testing::UnorderedElementsAreArray(handles));
}

TEST_P(call_layer, exit_boot_services_needs_the_current_map_key) {
    run([&] {
        uint64_t size = 0, key = 0, dsize = 0;
        uint32_t version = 0;
        uint8_t map[4096];
        size = sizeof(map);
        ASSERT_EQ(bs_get_memory_map(&size, map, &key, &dsize, &version), EFI_SUCCESS);
        // The wrong key goes first: a refused call must leave boot services running, so that the
        // correct key still works on the next line.
        EXPECT_EQ(bs_exit_boot_services(0x1000, key - 1), EFI_INVALID_PARAMETER);
        EXPECT_EQ(bs_exit_boot_services(0x1000, key), EFI_SUCCESS);
    });
    EXPECT_TRUE(fw->boot_services_exited());
}

TEST_P(call_layer, variables_through_the_runtime_services) {
    fw->set_variable(u"SecureBoot", global, 6, {1});
    run([&] {
        const auto* secure_boot = reinterpret_cast<const char16*>(u"SecureBoot");
        const auto* other = reinterpret_cast<const char16*>(u"Other");
        uint32_t attributes = 0;
        uint64_t size = 0xdeadbeef00000000ull;
        uint8_t data[8] = {};
        EXPECT_EQ(rt_get_variable(secure_boot, &global, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 1u);
        // The low half gives the true capacity of 8 bytes and the high half is stale. After the
        // call the whole 64-bit value must read 1.
        size = 0xdeadbeef00000000ull | sizeof(data);
        EXPECT_EQ(rt_get_variable(secure_boot, &global, &attributes, &size, data), EFI_SUCCESS);
        EXPECT_EQ(size, 1u);
        EXPECT_EQ(data[0], 1u);
        EXPECT_EQ(attributes, 6u);
        EXPECT_EQ(rt_get_variable(other, &global, &attributes, &size, data), EFI_NOT_FOUND);
        const uint8_t value[3] = {7, 8, 9};
        EXPECT_EQ(rt_set_variable(other, &global, 7, sizeof(value), value), EFI_SUCCESS);
    });
    EXPECT_EQ(fw->variable(u"Other", global), (std::vector<uint8_t>{7, 8, 9}));
}

}  // namespace
