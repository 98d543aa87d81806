/*
 * Records measurements in the TPM, or in the confidential computing equivalent, and saves the
 * firmware's event log for the kernel. log_measured_event builds a tagged event from a table row
 * and lets the firmware hash the data and extend the register. install_tpm_event_log fetches the
 * log, works out its length from the last entry and publishes a copy as a configuration table.
 * Both prefer the TCG2 protocol and take the other one only when it is absent. Event sizes in the
 * newer log format come from crypto_agile_event_size, which needs the log's header event to know
 * the digest lengths.
 */
#include "efistub/measure.h"

#include "decompressor/lib/string.h"
#include "efistub/firmware.h"
#include "efistub/protocol_call.h"
#include "efistub/services.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

// The row number is what callers pass in. Each length includes the terminating NUL: "Movra initrd"
// has 12 characters and is stored as 13.
constinit const measure_event_row measure_event_table[2] = {
    {9, 0x8F3B22EC, 13, "Movra initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// Members of EFI_TCG2_PROTOCOL and EFI_CC_MEASUREMENT_PROTOCOL (the first
// three alike in both).
constexpr unsigned MEASURE_GET_EVENT_LOG = 1;
constexpr unsigned MEASURE_HASH_LOG_EXTEND_EVENT = 2;
constexpr unsigned CC_MAP_PCR_TO_MR_INDEX = 3;

// Covers the 4-byte header size, 2-byte version, 4-byte register index and 4-byte event type,
// packed without padding.
constexpr uint32_t TCG_EVENT_HEADER_SIZE = 14;
constexpr uint16_t TCG_EVENT_HEADER_VERSION = 1;

// tcg_pcr_event: pcr_idx, event_type, 20-byte digest, event_size, event.
constexpr uint64_t PCR_EVENT_DIGEST = 8;
constexpr uint64_t PCR_EVENT_SIZE = 28;
constexpr uint64_t PCR_EVENT_DATA = 32;
// tcg_pcr_event2_head: pcr_idx, event_type, count, digests.
constexpr uint64_t PCR_EVENT2_TYPE = 4;
constexpr uint64_t PCR_EVENT2_COUNT = 8;
constexpr uint64_t PCR_EVENT2_DIGESTS = 12;
// The header event: signature, ..., num_algs at 24, algorithms.
constexpr uint64_t SPECID_NUM_ALGS = 24;
constexpr uint64_t SPECID_ALGS = 28;
// efi_tcg2_final_events_table: version, nr_events, events.
constexpr uint64_t FINAL_EVENTS_COUNT = 8;
constexpr uint64_t FINAL_EVENTS_FIRST = 16;

constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

// Log entries vary in length and follow each other without padding, so a field can lie at any
// address; copying it out avoids an unaligned access.
template <typename T>
T read(uint64_t address) {
    T v;
    boot::memcpy(&v, at<const void>(address), sizeof(v));
    return v;
}

efi_status hash_log_extend_event(uint64_t protocol, uint64_t data, uint64_t size, measured_event* event) {
    const uint64_t fn = protocol::member(protocol, 0, MEASURE_HASH_LOG_EXTEND_EVENT);
    if (firmware_native()) return protocol::call_native(fn, protocol, uint64_t{0}, data, size, addr(event));
    // Flags, data address and data size are 64-bit arguments even for 32-bit firmware, and each
    // takes two slots.
    return protocol::call32(fn, lo(protocol), 0, 0, lo(data), hi(data), lo(size), hi(size), word(event));
}

efi_status map_pcr_to_mr_index(uint64_t protocol, uint32_t pcr, uint32_t* mr) {
    const uint64_t fn = protocol::member(protocol, 0, CC_MAP_PCR_TO_MR_INDEX);
    if (firmware_native()) return protocol::call_native(fn, protocol, pcr, mr);
    return protocol::call32(fn, lo(protocol), pcr, word(mr));
}

// GetEventLog(format, &location, &last entry, &truncated); the two
// addresses are EFI_PHYSICAL_ADDRESS in both forms.
efi_status get_event_log(uint64_t protocol, uint32_t format, uint64_t* location, uint64_t* last_entry) {
    // The call requires a place for this flag, but its value is not used.
    uint8_t truncated = 0;
    *location = 0;
    *last_entry = 0;
    const uint64_t fn = protocol::member(protocol, 0, MEASURE_GET_EVENT_LOG);
    if (firmware_native()) return protocol::call_native(fn, protocol, format, location, last_entry, &truncated);
    return protocol::call32(fn, lo(protocol), format, word(location), word(last_entry), word(&truncated));
}

bool located(const efi_guid_t* guid, uint64_t* instance) {
    *instance = 0;
    // Success with a null instance is treated as if the protocol were absent.
    return bs_locate_protocol(guid, 0, instance) == EFI_SUCCESS && *instance != 0;
}

}  // namespace

efi_status log_measured_event(uint64_t data, uint64_t size, uint32_t row) {
    if (row >= sizeof(measure_event_table) / sizeof(measure_event_table[0])) return EFI_INVALID_PARAMETER;
    const measure_event_row& r = measure_event_table[row];

    uint64_t protocol = 0;
    uint32_t index = r.pcr;
    efi_status status = EFI_SUCCESS;
    if (!located(&TCG2_PROTOCOL_GUID, &protocol)) {
        if (!located(&CC_MEASUREMENT_PROTOCOL_GUID, &protocol)) return EFI_UNSUPPORTED;
        // This protocol has its own measurement registers, so the PCR number must be translated
        // before it goes into the event.
        status = map_pcr_to_mr_index(protocol, r.pcr, &index);
    }

    measured_event* event = nullptr;
    if (status == EFI_SUCCESS) {
        void* block = nullptr;
        // The description follows the fixed part of the event directly, so both share one
        // allocation.
        status = bs_allocate_pool(EfiLoaderData, sizeof(measured_event) + r.description_length, &block);
        event = static_cast<measured_event*>(block);
    }
    if (status == EFI_SUCCESS) {
        event->size = static_cast<uint32_t>(sizeof(measured_event) + r.description_length);
        event->header_size = TCG_EVENT_HEADER_SIZE;
        event->header_version = TCG_EVENT_HEADER_VERSION;
        event->pcr_index = index;
        event->event_type = EV_EVENT_TAG;
        event->tagged_event_id = r.event_id;
        event->tagged_event_data_size = r.description_length;
        boot::memcpy(event->tagged_event_data, r.description, r.description_length);
        // The firmware hashes the data itself, while the event only describes it. The event is not
        // needed after the call and is freed whatever the result.
        status = hash_log_extend_event(protocol, data, size, event);
        (void)bs_free_pool(event);
    }
    // A machine with neither protocol returned earlier, so this warning appears only when a
    // measurement was possible and failed.
    if (status != EFI_SUCCESS) {
        stub_printk(STUB_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(row),
                    static_cast<unsigned long>(status));
    }
    return status;
}

// Returns the length in bytes of one event in the newer format, or 0 when it cannot be parsed.
// first is the start of the log, whose header event lists each digest algorithm with its digest
// size.
uint64_t crypto_agile_event_size(uint64_t event, uint64_t first) {
    // The log must open with its header event.
    if (read<uint32_t>(first) != 0 || read<uint32_t>(first + 4) != EV_NO_ACTION) return 0;
    for (uint64_t i = 0; i < 20; ++i)
        if (read<uint8_t>(first + PCR_EVENT_DIGEST + i) != 0) return 0;
    const uint64_t spec = first + PCR_EVENT_DATA;
    if (boot::mem_differ(at<const void>(spec), SPEC_ID_SIGNATURE, sizeof(SPEC_ID_SIGNATURE)) != 0) return 0;

    const uint32_t algorithms = read<uint32_t>(spec + SPECID_NUM_ALGS);
    const uint32_t count = read<uint32_t>(event + PCR_EVENT2_COUNT);
    // Each event must carry one digest for every algorithm the header lists.
    if (algorithms == 0 || algorithms != count) return 0;

    uint64_t at_digest = event + PCR_EVENT2_DIGESTS;
    // Digests have no length of their own, so each id is looked up in the header's 4-byte pairs of
    // id and size. With a single 32-byte digest, the data size sits at 12 + 2 + 32 = 46 and the
    // whole event takes 50 bytes plus its data.
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t id = read<uint16_t>(at_digest);
        at_digest += 2;
        uint32_t j = 0;
        while (j < algorithms && read<uint16_t>(spec + SPECID_ALGS + 4 * j) != id) ++j;
        if (j == algorithms) return 0;
        at_digest += read<uint16_t>(spec + SPECID_ALGS + 4 * j + 2);
    }
    const uint32_t data_size = read<uint32_t>(at_digest);
    // An event with type 0 and no data is taken as blank memory and not as an entry.
    if (data_size == 0 && read<uint32_t>(event + PCR_EVENT2_TYPE) == 0) return 0;
    return at_digest + 4 + data_size - event;
}

void install_tpm_event_log() {
    uint64_t protocol = 0;
    uint64_t location = 0;
    uint64_t last_entry = 0;
    uint8_t version = 2;
    uint64_t final_events = 0;
    efi_status status;
    if (located(&TCG2_PROTOCOL_GUID, &protocol)) {
        status = get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry);
        if (status == EFI_SUCCESS && location != 0) {
            final_events = find_config_table(&TCG2_FINAL_EVENTS_TABLE_GUID);
        } else {
            // The older format is the fallback. Its events have a single 20-byte digest, and the
            // final events table is not consulted for it.
            status = get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry);
            version = 1;
        }
    } else if (located(&CC_MEASUREMENT_PROTOCOL_GUID, &protocol)) {
        status = get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry);
        final_events = find_config_table(&CC_FINAL_EVENTS_TABLE_GUID);
    } else {
        return;
    }
    if (status != EFI_SUCCESS || location == 0) return;
    // A last entry before the log's start describes no log.
    if (last_entry != 0 && last_entry < location) return;

    uint64_t log_size = 0;
    // The firmware gives the start of the last entry, so that entry's own size must be added. A
    // log at 0x1000 with a last entry of 0x60 bytes at 0x1400 is 0x460 bytes long. A last entry of
    // 0 means an empty log, which is still published.
    if (last_entry != 0) {
        const uint64_t last_size = version == 1 ? PCR_EVENT_DATA + read<uint32_t>(last_entry + PCR_EVENT_SIZE)
                                                : crypto_agile_event_size(last_entry, location);
        log_size = last_entry - location + last_size;
    }
    // The record's size field is a u32.
    if (log_size > 0xffffffffull - tpm_eventlog_record_overhead) return;

    void* block = nullptr;
    // This memory type stays intact after boot services end, until the operating system chooses to
    // reclaim it.
    if (bs_allocate_pool(EfiACPIReclaimMemory, log_size + tpm_eventlog_record_overhead, &block) != EFI_SUCCESS) {
        stub_printk(STUB_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    uint64_t final_size = 0;
    if (final_events != 0) {
        const uint64_t n = read<uint64_t>(final_events + FINAL_EVENTS_COUNT);
        uint64_t event = final_events + FINAL_EVENTS_FIRST;
        for (uint64_t i = 0; i < n; ++i) {
            // The final events have no header event of their own, so the one at the start of the
            // main log is used. Counting stops at the first event that cannot be parsed, and the
            // sum so far is kept.
            const uint64_t size = crypto_agile_event_size(event, location);
            if (size == 0) break;
            final_size += size;
            event += size;
        }
    }

    auto* record = static_cast<movra_efi_tpm_eventlog*>(block);
    boot::memset(record, 0, log_size + tpm_eventlog_record_overhead);
    record->size = static_cast<uint32_t>(log_size);
    // Tells the kernel how many bytes of the final events table were already there when this copy
    // was made.
    record->final_events_preboot_size = static_cast<uint32_t>(final_size);
    record->version = version;
    boot::memcpy(record->log, at<const void>(location), log_size);
    // Once installed, the table refers to this memory, so it is freed only when the installation
    // fails.
    if (bs_install_configuration_table(&tpm_event_log_table_guid, addr(record)) != EFI_SUCCESS)
        (void)bs_free_pool(record);
}

}  // namespace efi
