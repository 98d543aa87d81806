#pragma once
#include <stdint.h>

#include "efi/types.h"

// Measurements into PCR 9 through EFI_TCG2_PROTOCOL (or, in a
// confidential-computing guest, EFI_CC_MEASUREMENT_PROTOCOL), and the
// hand-over of the firmware's event log as a configuration table.

namespace efi {

inline constexpr efi_guid_t TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr efi_guid_t CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
inline constexpr efi_guid_t TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid_t CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
inline constexpr efi_guid_t tpm_event_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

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
inline constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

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
