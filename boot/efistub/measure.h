#pragma once
#include <stdint.h>

#include "efi/guids.h"
#include "efi/types.h"

// Measurements into PCR 9 through EFI_TCG2_PROTOCOL (or, in a
// confidential-computing guest, EFI_CC_MEASUREMENT_PROTOCOL), and the
// hand-over of the firmware's event log as a configuration table.

namespace efi {

// One tagged event the stub measures.
struct measure_event_row {
    uint32_t pcr;
    uint32_t event_id;
    uint32_t description_length;  // with the NUL
    char description[52];
};
static_assert(sizeof(measure_event_row) == 64);

inline constexpr uint32_t measure_event_initrd = 0;
inline constexpr uint32_t measure_event_load_options = 1;
extern const measure_event_row measure_event_table[2];

// EFI_TCG2_EVENT / EFI_CC_EVENT with a TCG tagged event as its data.
struct [[gnu::packed]] measured_event {
    uint32_t size;
    uint32_t header_size;
    uint16_t header_version;
    uint32_t pcr_index;  // MrIndex for the CC protocol
    uint32_t event_type;
    uint32_t tagged_event_id;
    uint32_t tagged_event_data_size;
    char tagged_event_data[];
};
static_assert(sizeof(measured_event) == 26);
BOOT_FIELD(measured_event, pcr_index, 10, 4);
BOOT_FIELD(measured_event, event_type, 14, 4);
BOOT_FIELD(measured_event, tagged_event_data_size, 22, 4);

inline constexpr uint32_t EV_NO_ACTION = 3;
inline constexpr uint32_t EV_EVENT_TAG = 6;

// The published log: `size` log bytes from offset 9, in a block of
// 12 + size bytes.
struct [[gnu::packed]] movra_efi_tpm_eventlog {
    uint32_t size;
    uint32_t final_events_preboot_size;
    uint8_t version;  // 1: TCG 1.2 format, 2: crypto-agile
    uint8_t log[];
};
static_assert(sizeof(movra_efi_tpm_eventlog) == 9);
inline constexpr uint64_t tpm_eventlog_record_overhead = 12;

// Hashes [data, data + size) into the row's PCR as its tagged event.
// EFI_UNSUPPORTED (silently) without either protocol; a firmware failure is
// returned after a warning.
[[nodiscard]] efi_status log_measured_event(uint64_t data, uint64_t size, uint32_t row);

// Publishes the firmware's event log under tpm_event_log_table_guid when
// there is one. Never stops the boot.
void install_tpm_event_log();

// Size of the crypto-agile event at `event`, read against the log's first
// event `first` (the log's header event); 0 when it cannot be computed.
[[nodiscard]] uint64_t crypto_agile_event_size(uint64_t event, uint64_t first);

}  // namespace efi
