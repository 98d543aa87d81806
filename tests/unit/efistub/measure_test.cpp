// Measurements into PCR 9 and the hand-over of the firmware's event log,
// in both calling forms.
#include <cstring>
#include <optional>
#include <vector>

#include "efistub/measure.h"
#include "stub_fixture.h"

namespace {

using namespace efi;
using fakefw::service;

// Builds TPM event logs byte by byte, gives them to a fake firmware and checks what the stub makes
// of them: the event record it sends when it measures a buffer, and the copy of the firmware's log
// that it publishes as a configuration table. The helpers append raw fields to a byte vector, the
// fixture looks up the published record, and the table-driven tests give each row a fake firmware
// of its own. Call counts, measurements and pool blocks live in that firmware, so a row first
// replaces it, then adds protocols, logs and faults, and runs the stub last.
template <typename T>
void put(std::vector<uint8_t>& b, T v) {
    // The bytes go in as they lie in memory, so fields come out little-endian on x86 and without
    // any padding between them.
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof(v));
}
template <typename T>
T get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// A TCG 1.2 event: pcr, type, 20-byte digest, event data.
std::vector<uint8_t> pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b;
    put(b, pcr);
    put(b, type);
    // The fixed part is 4 + 4 + 20 + 4 = 32 bytes, a sum the size checks below rely on. The digest
    // is filler: zeros for the header event (PCR 0 with EV_NO_ACTION), 0x11 for the rest.
    b.resize(b.size() + 20, pcr == 0 && type == EV_NO_ACTION ? 0 : 0x11);
    put(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The header event that opens a crypto-agile log, listing (id, digest size).
std::vector<uint8_t> spec_id_event(const std::vector<std::pair<uint16_t, uint16_t>>& algorithms) {
    // The signature is 15 characters, so the 16 bytes copied include its terminating zero.
    std::vector<uint8_t> data(16);
    std::memcpy(data.data(), "Spec ID Event03", 16);
    put(data, uint32_t{0});                 // platform class
    data.insert(data.end(), {0, 2, 0, 2});  // version minor, major, errata, uintn size
    // The parser takes digest sizes from this list, since an agile event gives only the algorithm
    // ids. With two algorithms the data is 16 + 4 + 4 + 4 + 8 + 1 = 37 bytes and the whole header
    // event 69.
    put(data, static_cast<uint32_t>(algorithms.size()));
    for (auto [id, size] : algorithms) {
        put(data, id);
        put(data, size);
    }
    data.push_back(0);  // vendor info size
    // The header event itself has the TCG 1.2 layout, which is why pcr_event wraps it even though
    // the events after it are crypto-agile.
    return pcr_event(0, EV_NO_ACTION, data);
}

// A crypto-agile event with digests of the given (id, size) and event data.
std::vector<uint8_t> agile_event(uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>>& digests,
                                 uint32_t data_size, std::optional<uint32_t> count = std::nullopt) {
    // The length is 12 + (2 + size) for each digest + 4 + data_size. For SHA-1 and SHA-256 with no
    // data that is 12 + 22 + 34 + 4 = 72 bytes.
    std::vector<uint8_t> b;
    put(b, uint32_t{4});
    put(b, type);
    // An explicit count lets a test claim a number of digests that differs from what follows, for
    // example 3 when two are written.
    put(b, count.value_or(static_cast<uint32_t>(digests.size())));
    for (auto [id, size] : digests) {
        put(b, id);
        b.resize(b.size() + size, 0x22);
    }
    put(b, data_size);
    b.resize(b.size() + data_size, 0x33);
    return b;
}

// The ids and digest sizes of SHA-1 and SHA-256. The same list feeds the log header and the
// events, so that they agree unless a row breaks this on purpose.
const std::vector<std::pair<uint16_t, uint16_t>> sha1_sha256 = {{0x0004, 20}, {0x000b, 32}};

// Fixture for both halves of the tests. Calls into the stub go through run(), and the outcome is
// read back from the fake firmware's state.
class measure : public stub_test {
protected:
    // The published record, if any.
    const movra_efi_tpm_eventlog* published() const {
        // The table's value is an address that this process can read directly, so a cast is enough
        // to reach the record. A missing table gives nullptr, which the failure test expects.
        const std::optional<uint64_t> t = fw->config_table(tpm_event_log_table_guid);
        return t ? reinterpret_cast<const movra_efi_tpm_eventlog*>(*t) : nullptr;
    }
    void install() {
        run([] { install_tpm_event_log(); });
    }
};
STUB_FORMS(measure);

TEST_P(measure, tagged_event_records_through_either_protocol) {
    struct row {
        const char* what;
        bool cc;  // the confidential-computing protocol instead of TCG2
        uint32_t event;
        uint32_t index;  // PCR or register index in the record
        uint32_t id;
        std::string description;
    };
    const row rows[] = {
        {"TCG2, initrd", false, 0, 9, 0x8F3B22EC, "Movra initrd"},
        {"TCG2, load options", false, 1, 9, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions"},
        {"CC, load options: PCR 9 mapped", true, 1, 10, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The old firmware is destroyed before the new one is built. Assigning the result of
        // make_unique alone would construct the second while the first still exists.
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        const uint64_t instance = r.cc ? fw->tcg2().add_cc(1) : fw->tcg2().add_tcg2();
        void* data = fw->alloc_data(300);
        // Starts as a value other than EFI_SUCCESS, which is 0, so a call that leaves it unset
        // can't pass.
        efi_status status = 1;
        run([&] { status = log_measured_event(reinterpret_cast<uintptr_t>(data), 300, r.event); });
        EXPECT_EQ(status, EFI_SUCCESS);
        ASSERT_EQ(fw->tcg2().state.measurements.size(), 1u);
        const auto& m = fw->tcg2().state.measurements[0];
        EXPECT_EQ(m.instance, instance);
        EXPECT_EQ(m.flags, 0u);
        // The protocol gets the address of the caller's buffer itself, not of a copy.
        EXPECT_EQ(m.data, reinterpret_cast<uintptr_t>(data));
        EXPECT_EQ(m.size, 300u);
        // Counts the terminating zero: "Movra initrd" has 12 characters, so n is 13 and the whole
        // record is 26 + 13 = 39 bytes.
        const uint32_t n = static_cast<uint32_t>(r.description.size() + 1);
        std::vector<uint8_t> want;
        // The total size covers this field too: 4 for itself, 14 for the header, 4 for the id and
        // 4 for the description's length make 26, then the n bytes of text.
        put(want, 26 + n);
        // The header size spans itself, the version, the index and the event type: 4 + 2 + 4 + 4 =
        // 14.
        put(want, uint32_t{14});
        put(want, uint16_t{1});
        put(want, r.index);
        put(want, EV_EVENT_TAG);
        put(want, r.id);
        put(want, n);
        want.insert(want.end(), r.description.begin(), r.description.end());
        want.push_back(0);
        EXPECT_EQ(m.event, want);
        // PCR 9 is what the stub asks to have mapped; the record must then carry the answer, 10,
        // and not the PCR number.
        if (r.cc) {
            EXPECT_THAT(fw->tcg2().state.mapped_pcrs, ::testing::ElementsAre(9u));
        }
        EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty()) << "event record not freed";
        EXPECT_EQ(console_output(), "");
    }
}

TEST_P(measure, measurement_failures) {
    struct row {
        const char* what;
        bool cc;
        service failing;  // count: none
        efi_status status;
        std::string printed;
    };
    // The status is printed at 64-bit width in both calling forms: the top bit marks an error and
    // 7 is EFI_DEVICE_ERROR. The 1 is the event number passed below.
    const std::string warning = "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\n";
    const row rows[] = {
        {"no protocol at all: silent", false, service::count, EFI_UNSUPPORTED, ""},
        {"record allocation", false, service::AllocatePool, EFI_DEVICE_ERROR, warning},
        {"HashLogExtendEvent", false, service::HashLogExtendEvent, EFI_DEVICE_ERROR, warning},
        {"MapPcrToMrIndex", true, service::MapPcrToMrIndex, EFI_DEVICE_ERROR, warning},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        // The row without a fault also gets no protocol, which is the case under test there:
        // EFI_UNSUPPORTED and no output.
        if (r.failing != service::count) {
            if (r.cc)
                fw->tcg2().add_cc(0);
            else
                fw->tcg2().add_tcg2();
            fw->fail(r.failing, 1, EFI_DEVICE_ERROR);
        }
        // Starts as EFI_SUCCESS, the one value no row expects.
        efi_status status = 0;
        run([&] { status = log_measured_event(fw->memory_base(), 16, 1); });
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(console_output(), r.printed);
        EXPECT_THAT(fw->tcg2().state.measurements, ::testing::IsEmpty());
        // The HashLogExtendEvent row matters most here: the record already exists when that call
        // fails and must still be freed.
        EXPECT_THAT(fw->pool_blocks(), ::testing::IsEmpty());
    }
}

TEST_P(measure, tcg_1_2_log_when_there_is_no_crypto_agile_one) {
    const uint64_t tcg2 = fw->tcg2().add_tcg2();
    std::vector<uint8_t> log = pcr_event(0, 8, {1, 2, 3});
    // The firmware reports where the last event starts, not where the log ends. The first event
    // takes 32 + 3 = 35 bytes, so this is 35.
    const uint64_t last = log.size();
    const std::vector<uint8_t> tail = pcr_event(4, 5, std::vector<uint8_t>(7, 9));
    log.insert(log.end(), tail.begin(), tail.end());
    log.resize(log.size() + 64, 0xee);  // bytes after the last event stay out
    fw->tcg2().set_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log, last);
    // A final-events table belongs to the crypto-agile log only.
    fw->add_config_table(TCG2_FINAL_EVENTS_TABLE_GUID, reinterpret_cast<uintptr_t>(fw->alloc_data(16)));
    // The stub has to parse the last event to find the log's end: 35 + 32 + 7 = 74 bytes are
    // copied, and the 64 filler bytes are not.
    install();
    const auto* record = published();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->version, 1u);
    EXPECT_EQ(record->size, last + 32 + 7);
    EXPECT_EQ(record->final_events_preboot_size, 0u);
    EXPECT_EQ(std::memcmp(record->log, log.data(), record->size), 0);
    // The record is the last pool block allocated. ACPI reclaim memory is kept by the kernel after
    // boot services end, unlike boot services data.
    EXPECT_EQ(fw->pool_types().back(), EfiACPIReclaimMemory);
    EXPECT_EQ(fw->calls(service::GetEventLog), 2u) << "crypto-agile asked for first";
}

TEST_P(measure, crypto_agile_log_and_final_events) {
    const auto head = spec_id_event(sha1_sha256);
    const auto normal = agile_event(7, sha1_sha256, 10);
    ASSERT_EQ(normal.size(), 82u) << "12 + 2 + 20 + 2 + 32 + 4 + 10";
    // Type 0 and no event data, yet still 72 bytes long because of its digests. A walk over the
    // final events treats it as the end.
    const auto zero = agile_event(0, sha1_sha256, 0);
    struct row {
        const char* what;
        std::vector<uint8_t> last;  // the log's last event
        // False where the last event can't be sized, because it names an algorithm the header
        // doesn't list or its digest count differs from the header's. The record then ends where
        // that event starts.
        bool last_counted;
        std::vector<std::vector<uint8_t>> finals;
        // The count written into the table's header. It is independent of how many events follow,
        // so either limit can be the one that ends the walk.
        uint64_t nr_events;
        uint32_t final_size;
    };
    // Sizes come from the 72 fixed bytes plus data: 82 for normal and 73 for the event with one
    // data byte. In the fourth row the count allows three events but the empty second one stops
    // the sum at 82; in the last row a count of 1 stops it there.
    const row rows[] = {
        {"two algorithms, last event counted",
         normal,
         true,
         {normal, agile_event(3, sha1_sha256, 1), normal},
         3,
         82 + 73 + 82},
        {"unknown algorithm: log ends before it", agile_event(7, {{0x0004, 20}, {0x0012, 48}}, 10), false, {}, 0, 0},
        {"count differs from the log header's algorithm list",
         agile_event(7, sha1_sha256, 10, 3),
         false,
         {normal},
         0,
         0},
        {"final events stop at an empty event", normal, true, {normal, zero, normal}, 3, 82},
        {"no more final events than nr_events", normal, true, {normal, normal}, 1, 82},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        const uint64_t tcg2 = fw->tcg2().add_tcg2();
        std::vector<uint8_t> log = head;
        log.insert(log.end(), normal.begin(), normal.end());
        // The header and one normal event come first, 69 + 82 = 151 bytes. A counted last event
        // brings the record to 233, an uncounted one leaves it at 151.
        const uint64_t last = log.size();
        log.insert(log.end(), r.last.begin(), r.last.end());
        fw->tcg2().set_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, last);
        std::vector<uint8_t> finals;
        // The table starts with two 64-bit fields, version and event count, and the events follow
        // without a gap.
        put(finals, uint64_t{1});
        put(finals, r.nr_events);
        for (const auto& e : r.finals) finals.insert(finals.end(), e.begin(), e.end());
        void* table = fw->alloc_data(finals.size());
        std::memcpy(table, finals.data(), finals.size());
        fw->add_config_table(TCG2_FINAL_EVENTS_TABLE_GUID, reinterpret_cast<uintptr_t>(table));
        install();
        const auto* record = published();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->version, 2u);
        EXPECT_EQ(record->size, last + (r.last_counted ? r.last.size() : 0));
        EXPECT_EQ(record->final_events_preboot_size, r.final_size);
        EXPECT_EQ(std::memcmp(record->log, log.data(), record->size), 0);
        // The crypto-agile format is asked for first, so when it is available the TCG 1.2 format
        // isn't requested.
        EXPECT_EQ(fw->calls(service::GetEventLog), 1u);
    }
}

TEST_P(measure, confidential_computing_log_and_empty_log) {
    // CC protocol: crypto-agile log with its own final-events table.
    const uint64_t cc = fw->tcg2().add_cc(1);
    const auto head = spec_id_event(sha1_sha256);
    const auto event = agile_event(7, sha1_sha256, 10);
    std::vector<uint8_t> log = head;
    log.insert(log.end(), event.begin(), event.end());
    // Only one event follows the header event, so the last entry starts at byte 69 and the record
    // has to cover all 151 bytes.
    fw->tcg2().set_event_log(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log, head.size());
    std::vector<uint8_t> finals;
    put(finals, uint64_t{1});
    put(finals, uint64_t{1});
    finals.insert(finals.end(), event.begin(), event.end());
    void* table = fw->alloc_data(finals.size());
    std::memcpy(table, finals.data(), finals.size());
    // The final events are published under a different GUID for this protocol; the stub must
    // choose the one that matches the protocol it read the log from.
    fw->add_config_table(CC_FINAL_EVENTS_TABLE_GUID, reinterpret_cast<uintptr_t>(table));
    install();
    const auto* record = published();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->version, 2u);
    EXPECT_EQ(record->size, log.size());
    EXPECT_EQ(record->final_events_preboot_size, event.size());

    // An empty log (last entry 0) still gives a record of size 0.
    fw.reset();
    fw = std::make_unique<fakefw::firmware>(GetParam());
    const uint64_t tcg2 = fw->tcg2().add_tcg2();
    fw->tcg2().set_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, head, std::nullopt);
    install();
    // The earlier record came from the firmware that has been replaced, so the table is looked up
    // again. The header bytes are present in the log here, but with no last entry they don't
    // count.
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->size, 0u);
    EXPECT_EQ(published()->version, 2u);
}

TEST_P(measure, event_log_failures_leave_no_table) {
    struct row {
        const char* what;
        bool protocol;
        service failing;
        unsigned nth;
        std::string printed;
        bool pool_left;
        // Tells a log that was rejected early (0) from one for which an allocation was tried (1),
        // as both end without a table.
        unsigned pool_calls;     // AllocatePool calls made
        uint64_t last = 0;       // the last entry's offset in the log
        uint32_t last_size = 1;  // its event data size
    };
    const row rows[] = {
        {"no protocol", false, service::count, 0, "", false, 0},
        {"GetEventLog fails in both formats", true, service::GetEventLog, 1, "", false, 0},
        {"record allocation", true, service::AllocatePool, 1,
         "EFI stub: ERROR: Unable to allocate memory for event log\n", false, 1},
        {"installation: record freed silently", true, service::InstallConfigurationTable, 1, "", false, 1},
        {"last entry before the log's start", true, service::count, 0, "", false, 0, 0 - uint64_t{64}},
        // The record's size field is a u32: a log one byte too large is not
        // handed over, and no allocation is tried for it.
        {"log too large for the record", true, service::count, 0, "", false, 0, 0,
         static_cast<uint32_t>(0xffffffffull - tpm_eventlog_record_overhead - 32 + 1)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.reset();
        fw = std::make_unique<fakefw::firmware>(GetParam());
        if (r.protocol) {
            const uint64_t tcg2 = fw->tcg2().add_tcg2();
            std::vector<uint8_t> log = pcr_event(0, 8, {1});
            // Overwrites the data size at offset 4 + 4 + 20 = 28 without adding any data. The
            // large value makes the log 0xffffffff - overhead + 1 bytes, so that the record with
            // its overhead comes to 0x100000000, one more than a u32 holds.
            std::memcpy(log.data() + 28, &r.last_size, 4);
            fw->tcg2().set_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log, r.last);
        }
        if (r.failing != service::count) fw->fail(r.failing, r.nth, EFI_DEVICE_ERROR);
        // The second request, for the TCG 1.2 format, has to fail as well, or the stub would fall
        // back to it and publish a log.
        if (r.failing == service::GetEventLog) fw->fail(r.failing, 2, EFI_DEVICE_ERROR);
        install();
        EXPECT_EQ(published(), nullptr);
        EXPECT_EQ(console_output(), r.printed);
        EXPECT_EQ(fw->pool_blocks().empty(), !r.pool_left);
        EXPECT_EQ(fw->calls(service::AllocatePool), r.pool_calls);
    }
}

}  // namespace
