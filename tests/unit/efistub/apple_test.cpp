// Apple quirks in both calling forms: the firmware-vendor test, the device
// properties record (size query, growth, failures), the SMBIOS lookups and
// the OS identification on the listed models of 64-bit firmware.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/setup_data.h"
#include "chain_shapes.h"
#include "efistub/apple.h"
#include "efistub/smbios.h"
#include "stub_fixture.h"

namespace {

using namespace efi;
using fakefw::service;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// An SMBIOS record: header, `formatted` bytes after it, then the strings
// and the terminating empty string.
std::vector<uint8_t> smbios_record(uint8_t type, uint16_t handle, std::vector<uint8_t> formatted,
                                   const std::vector<std::string>& strings) {
    // The length byte covers the 4-byte header and the formatted bytes but not the strings, so
    // four formatted bytes give 8. The handle is stored low byte first: 0x100 becomes 0x00, 0x01.
    std::vector<uint8_t> r = {type, static_cast<uint8_t>(4 + formatted.size()), static_cast<uint8_t>(handle),
                              static_cast<uint8_t>(handle >> 8)};
    r.insert(r.end(), formatted.begin(), formatted.end());
    // The + 1 copies each string's terminating zero along with it.
    for (const std::string& s : strings) r.insert(r.end(), s.c_str(), s.c_str() + s.size() + 1);
    // A record without strings still ends in two zero bytes. With strings, the last string's own
    // terminator is the first of the two, so only one more is added.
    if (strings.empty()) r.push_back(0);
    r.push_back(0);
    return r;
}

// Type 1 with the manufacturer as string 1 and the product name as string
// `product_number`.
std::vector<uint8_t> system_record(uint8_t product_number, const std::string& product) {
    // Since there are two strings, a product_number of 0 refers to none and 3 refers to one past
    // the last; the OS identification rows use both.
    return smbios_record(1, 0x100, {1, product_number, 0, 0}, {"Apple Inc.", product});
}

// The tests treat these 13 bytes as opaque: they compare them whole with the record's payload and
// expect 13 as the size of the second listing.
const std::vector<uint8_t> properties = {0x10, 0, 0, 0, 1, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// Fixture for the parameterised tests below, each of which runs in every form that STUB_FORMS sets
// up. The helpers build the boot parameters and read back the setup_data chain that the quirks
// extend.
class apple : public stub_test {
protected:
    // A message as the console shows it.
    static std::string stub_text(const char* message) {
        // An empty message stands for no output at all, so it must not turn into a bare prefix.
        return *message == 0 ? "" : std::string("EFI stub: ") + message;
    }
    boot::boot_params* params() {
        auto* bp = static_cast<boot::boot_params*>(fw->alloc_data(sizeof(boot::boot_params)));
        // Clearing the block makes hdr.setup_data 0, which is an empty chain. The failure rows
        // rely on this when they expect it still to be 0.
        std::memset(bp, 0, sizeof(*bp));
        return bp;
    }
    // The records of the chain.
    static std::vector<const boot::setup_data*> chain(const boot::boot_params* bp) {
        std::vector<const boot::setup_data*> records;
        // The limit of 16 records ends the walk even if the chain loops back on itself.
        for (uint64_t next = bp->hdr.setup_data; next != 0 && records.size() < 16;) {
            const auto* r = reinterpret_cast<const boot::setup_data*>(static_cast<uintptr_t>(next));
            records.push_back(r);
            next = r->next;
        }
        return records;
    }
    static std::vector<uint8_t> payload(const boot::setup_data* r) {
        // The payload starts directly after the header, and len counts the payload alone.
        const auto* p = reinterpret_cast<const uint8_t*>(r + 1);
        return {p, p + r->len};
    }
    // Restarts the fixture between table rows, so that call counts, injected faults and console
    // output belong to one row. Call it before configuring fw or taking memory from it, as
    // pointers from the previous round must not be used afterwards.
    void fresh() {
        TearDown();
        SetUp();
    }
};

TEST_P(apple, only_the_vendor_apple_runs_the_step) {
    struct row {
        std::optional<std::u16string> vendor;
        bool apple;
    };
    // The match is exact in length and case: "Appl" and "Apple Inc." try a shorter and a longer
    // name, and nullopt tries a null vendor pointer.
    const row rows[] = {
        {u"Apple", true}, {u"Apple Inc.", false}, {u"Appl", false},          {u"apple", false},
        {u"", false},     {std::nullopt, false},  {u"Fake firmware", false},
    };
    for (const row& r : rows) {
        fresh();
        const std::string name = r.vendor ? fakefw::utf16_to_utf8(*r.vendor) : "(null)";
        fw->set_firmware_vendor(r.vendor);
        // Properties are on offer in every row, so a missing call or record can only come from the
        // vendor test.
        fw->apple().add_properties(APPLE_PROPERTIES_VERSION, properties);
        boot::boot_params* bp = params();
        bool detected = false;
        run([&] {
            detected = apple_firmware();
            apply_apple_quirks(bp);
        });
        EXPECT_EQ(detected, r.apple) << name;
        EXPECT_EQ(fw->calls(service::AppleGetProperties) != 0, r.apple) << name;
        EXPECT_EQ(chain(bp).size(), r.apple ? 1u : 0u) << name;
    }
}

TEST_P(apple, properties_follow_the_chained_records) {
    fw->set_firmware_vendor(u"Apple");
    fw->apple().add_properties(APPLE_PROPERTIES_VERSION, properties);
    boot::boot_params* bp = params();
    // Two bare headers with no payload, linked as earlier[0] to earlier[1] to the end, so the new
    // record has to land in third place.
    auto* earlier = static_cast<boot::setup_data*>(fw->alloc_data(2 * sizeof(boot::setup_data)));
    earlier[1] = {0, boot::SETUP_PCI, 0};
    earlier[0] = {reinterpret_cast<uintptr_t>(&earlier[1]), boot::SETUP_CC_BLOB, 0};
    bp->hdr.setup_data = reinterpret_cast<uintptr_t>(&earlier[0]);

    run([&] { apply_apple_quirks(bp); });

    const std::vector<const boot::setup_data*> records = chain(bp);
    // This has to be an ASSERT, because the checks below index records[2].
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2]->type, boot::SETUP_APPLE_PROPERTIES);
    EXPECT_EQ(records[2]->next, 0u);
    EXPECT_EQ(payload(records[2]), properties);
    // The first call asks for the size with a zero-length buffer, and the second fetches into a
    // buffer of exactly the 13 bytes reported.
    EXPECT_THAT(fw->apple().state.listing_sizes, ElementsAre(0u, properties.size()));
    // The one block left is the record itself, which stays allocated because the chain points to
    // it.
    EXPECT_EQ(fw->pool_blocks().size(), 1u);
    EXPECT_THAT(fw->pool_types(), ElementsAre(EfiLoaderData));
    EXPECT_EQ(console_output(), "");
}

TEST_P(apple, properties_follow_a_looping_chain_where_it_closes) {
    // Declared outside the loop so that it covers every shape; code that follows a looping chain
    // without end would otherwise stall the run.
    const chains::hang_guard guard;
    for (const chains::shape& s : chains::shapes()) {
        fresh();
        fw->set_firmware_vendor(u"Apple");
        fw->apple().add_properties(APPLE_PROPERTIES_VERSION, properties);
        boot::boot_params* bp = params();
        // The chain is placed before the quirks run, and what place() returns lets
        // expect_appended() check the result against the starting layout.
        const auto placed = chains::place(s, bp, [&](size_t n) { return fw->alloc_data(n); });
        run([&] { apply_apple_quirks(bp); });
        chains::expect_appended(s, bp, placed, boot::SETUP_APPLE_PROPERTIES);
    }
}

TEST_P(apple, properties_that_grow_after_the_query_are_listed_again) {
    fw->set_firmware_vendor(u"Apple");
    fw->apple().add_properties(APPLE_PROPERTIES_VERSION, properties);
    const std::vector<uint8_t> extra = {7, 7, 7, 7, 7};
    fw->apple().state.growth = extra;
    boot::boot_params* bp = params();

    run([&] { apply_apple_quirks(bp); });

    // The record must hold the grown data: 13 bytes plus 5 makes 18.
    std::vector<uint8_t> all = properties;
    all.insert(all.end(), extra.begin(), extra.end());
    const std::vector<const boot::setup_data*> records = chain(bp);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(payload(records[0]), all);
    // Size query with 0, a fetch with 13 that is now too short, then a second fetch with 18.
    EXPECT_THAT(fw->apple().state.listing_sizes, ElementsAre(0u, properties.size(), all.size()));
    EXPECT_EQ(fw->pool_blocks().size(), 1u) << "the short buffer was not freed";
}

TEST_P(apple, properties_failures_make_no_record) {
    struct row {
        const char* what;
        uint64_t version;
        std::vector<uint8_t> data;
        // The service to fail, if any; nth picks which of its calls fails, counting from 1.
        std::optional<service> fault;
        unsigned nth;
        bool stuck;
        const char* printed;
        // Last and defaulted, so that only the final row has to name it.
        bool over_report = false;
    };
    // For AppleGetProperties, call 1 is the size query and call 2 the fetch. Failing the second
    // therefore happens when a buffer is already allocated, which is what makes the pool check
    // below matter.
    const row rows[] = {
        {"no protocol", 0, properties, service::LocateProtocol, 1, false, ""},
        {"version 0x20000", 0x20000, properties, std::nullopt, 0, false,
         "ERROR: Unsupported properties proto version\n"},
        {"count 0", APPLE_PROPERTIES_VERSION, {}, std::nullopt, 0, false, ""},
        {"query fails with the count untouched", APPLE_PROPERTIES_VERSION, properties, service::AppleGetProperties, 1,
         false, ""},
        {"allocation", APPLE_PROPERTIES_VERSION, properties, service::AllocatePool, 1, false,
         "ERROR: Failed to allocate memory for 'properties'\n"},
        {"listing fails", APPLE_PROPERTIES_VERSION, properties, service::AppleGetProperties, 2, false, ""},
        {"too small with the same count", APPLE_PROPERTIES_VERSION, properties, std::nullopt, 0, true, ""},
        {"success reporting more than the buffer", APPLE_PROPERTIES_VERSION, properties, std::nullopt, 0, false, "",
         true},
    };
    for (const row& r : rows) {
        fresh();
        fw->set_firmware_vendor(u"Apple");
        fw->apple().add_properties(r.version, r.data);
        if (r.fault) fw->fail(*r.fault, r.nth, EFI_DEVICE_ERROR);
        // The fetch keeps answering that the buffer is too small without asking for more, so
        // trying again could never succeed.
        if (r.stuck) fw->apple().state.always_too_small = true;
        if (r.over_report) fw->apple().state.over_report = true;
        boot::boot_params* bp = params();

        run([&] { apply_apple_quirks(bp); });

        EXPECT_EQ(bp->hdr.setup_data, 0u) << r.what;
        EXPECT_EQ(console_output(), stub_text(r.printed)) << r.what;
        EXPECT_THAT(fw->pool_blocks(), IsEmpty()) << r.what << ": pool left allocated";
        // One query and one fetch at most: in the stuck row, the step has to give up instead of
        // repeating the fetch.
        EXPECT_LE(fw->calls(service::AppleGetProperties), 2u) << r.what;
    }
}

TEST_P(apple, smbios_records_and_their_strings) {
    // The type 1 records differ in handle, 0x100 and 0x200, to show which one is found. The type 3
    // record has neither formatted bytes nor strings.
    fw->smbios().add({smbios_record(0, 0, {1, 2}, {"BIOS vendor"}), system_record(2, "MacBookPro15,1"),
                      smbios_record(1, 0x200, {1, 1, 0, 0}, {"second"}), smbios_record(3, 0x300, {}, {})});
    const dmi_header* system = nullptr;
    const dmi_header* absent = nullptr;
    const dmi_header* bare = nullptr;
    run([&] {
        system = find_smbios_record(1);
        absent = find_smbios_record(4);
        bare = find_smbios_record(3);
    });
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->handle, 0x100u) << "not the first record of type 1";
    EXPECT_EQ(absent, nullptr);
    ASSERT_NE(bare, nullptr);

    struct row {
        const dmi_header* record;
        uint8_t number;
        const char* want;  // nullptr: no string
    };
    // String numbers start at 1 and 0 means none. With two strings, number 3 lands on the empty
    // string that closes the list and yields "", while 4 lies beyond it and yields null. The bare
    // record shows the same edge at 1 and 2.
    const row rows[] = {
        {system, 1, "Apple Inc."}, {system, 2, "MacBookPro15,1"}, {system, 3, ""},  // the end mark
        {system, 4, nullptr},      {system, 0, nullptr},          {bare, 1, ""},
        {bare, 2, nullptr},        {nullptr, 1, nullptr},
    };
    for (const row& r : rows) {
        // The lookup takes the number by address, as it would be given a field inside a record.
        const uint8_t number = r.number;
        const char* got = smbios_record_string(r.record, &number);
        const std::string where = std::string(r.record == system ? "type 1"
                                              : r.record         ? "bare"
                                                                 : "null") +
                                  " string " + std::to_string(r.number);
        if (r.want == nullptr) {
            EXPECT_EQ(got, nullptr) << where;
        } else {
            ASSERT_NE(got, nullptr) << where;
            EXPECT_STREQ(got, r.want) << where;
        }
    }
}

TEST_P(apple, smbios_without_protocol_or_record) {
    // Starting from a non-null value proves that the null comes from the lookup. This first half
    // must run before any record is added, while there is no SMBIOS protocol.
    const dmi_header* none = reinterpret_cast<const dmi_header*>(1);
    run([&] { none = find_smbios_record(1); });
    EXPECT_EQ(none, nullptr);
    fw->smbios().add({smbios_record(0, 0, {}, {"x"})});
    // A type 0 record does exist here, so the null result comes from the failed call and not from
    // an absent record.
    fw->fail(service::SmbiosGetNext, 1, EFI_NOT_FOUND);
    const dmi_header* failed = reinterpret_cast<const dmi_header*>(1);
    run([&] { failed = find_smbios_record(0); });
    EXPECT_EQ(failed, nullptr);
}

TEST_P(apple, os_identification_on_listed_models_only) {
    struct row {
        std::string what;
        std::optional<std::vector<uint8_t>> system;  // nullopt: no SMBIOS protocol
        uint64_t set_os_version;
        std::vector<std::string> calls;  // on 64-bit firmware
    };
    const std::vector<std::string> both = {"vendor=Apple Inc.", "version=Mac OS X 10.9"};
    std::vector<row> rows;
    // The reference type fixes each table entry at 15 chars, 14 characters and the terminator, as
    // in "MacBookPro15,1". An entry size of any other length would not compile here.
    for (const char(&model)[15] : set_os_model_names) rows.push_back({model, system_record(2, model), 2, both});
    // Protocol version 1 gets the version call alone, version 2 and up get vendor then version,
    // and version 0 gets neither.
    rows.push_back({"version 1", system_record(2, "MacBookPro16,4"), 1, {"version=Mac OS X 10.9"}});
    rows.push_back({"version 3", system_record(2, "MacBookPro11,3"), 3, both});
    rows.push_back({"version 0", system_record(2, "MacBookPro11,3"), 0, {}});
    rows.push_back({"other last digit", system_record(2, "MacBookPro15,2"), 2, {}});
    // "MacBookPro15,10" begins with "MacBookPro15,1", so a comparison that stopped after 14
    // characters would wrongly accept it.
    rows.push_back({"longer name", system_record(2, "MacBookPro15,10"), 2, {}});
    rows.push_back({"no product name", system_record(0, "MacBookPro15,1"), 2, {}});
    // Number 3 of two strings reaches the empty end string, which matches no model.
    rows.push_back({"name past the strings", system_record(3, "MacBookPro15,1"), 2, {}});
    // The name sits in a type 0 record, so it must not count as the product name.
    rows.push_back({"no type-1 record", smbios_record(0, 0, {}, {"MacBookPro15,1"}), 2, {}});
    rows.push_back({"no SMBIOS", std::nullopt, 2, {}});
    for (const row& r : rows) {
        fresh();
        fw->set_firmware_vendor(u"Apple");
        if (r.system) fw->smbios().add({*r.system});
        fw->apple().add_set_os(r.set_os_version);
        run([&] { apply_apple_quirks(params()); });
        if (native()) {
            EXPECT_THAT(fw->apple().state.set_os_calls, ElementsAreArray(r.calls)) << r.what;
        } else {
            EXPECT_THAT(fw->apple().state.set_os_calls, IsEmpty()) << r.what << " on 32-bit firmware";
            // On 32-bit firmware the step is skipped before the SMBIOS lookup, not just before the
            // set_os calls.
            EXPECT_EQ(fw->calls(service::SmbiosGetNext), 0u) << r.what;
        }
        EXPECT_EQ(console_output(), "") << r.what;
    }
}

// A version error of the properties protocol leaves the OS identification
// to go on; failures of the two calls are printed and do not stop the other.
TEST_P(apple, os_identification_messages) {
    struct row {
        const char* what;
        uint64_t properties_version;
        std::optional<service> fault;
        const char* printed;
    };
    const row rows[] = {
        {"properties version error", 0x20000, std::nullopt, "ERROR: Unsupported properties proto version\n"},
        {"vendor refused", APPLE_PROPERTIES_VERSION, service::AppleSetOsVendor,
         "ERROR: Failed to set OS vendor via apple_set_os\n"},
        {"version refused", APPLE_PROPERTIES_VERSION, service::AppleSetOsVersion,
         "ERROR: Failed to set OS version via apple_set_os\n"},
    };
    for (const row& r : rows) {
        fresh();
        fw->set_firmware_vendor(u"Apple");
        fw->apple().add_properties(r.properties_version, properties);
        // A listed model with protocol version 2, so both calls are due on 64-bit firmware.
        fw->smbios().add({system_record(2, "MacBookPro14,3")});
        fw->apple().add_set_os(2);
        if (r.fault) fw->fail(*r.fault, 1, EFI_UNSUPPORTED);
        run([&] { apply_apple_quirks(params()); });
        if (!native()) {
            EXPECT_EQ(fw->calls(service::AppleSetOsVendor) + fw->calls(service::AppleSetOsVersion), 0u);
            continue;
        }
        EXPECT_EQ(console_output(), stub_text(r.printed)) << r.what;
        // Both counts are 1 in every row: a refused vendor call is still followed by the version
        // call, and the properties error precedes both without stopping them.
        EXPECT_EQ(fw->calls(service::AppleSetOsVendor), 1u) << r.what;
        EXPECT_EQ(fw->calls(service::AppleSetOsVersion), 1u) << r.what;
    }
}

// Instantiates the suite for the calling forms; without it the TEST_P bodies would have no
// parameters to run with. Inside a test, native() tells which form is running.
STUB_FORMS(apple);

}  // namespace
