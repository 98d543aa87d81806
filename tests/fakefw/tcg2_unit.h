#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "units.h"

namespace fakefw {

// EFI_TCG2_PROTOCOL and EFI_CC_MEASUREMENT_PROTOCOL (MapPcrToMrIndex
// answers pcr + mr_offset).
class tcg2_unit : public unit {
public:
    using unit::unit;
    struct measurement {
        uint64_t instance;
        uint64_t flags;
        uint64_t data;
        uint64_t size;
        std::vector<uint8_t> event;  // the event record, Size bytes
    };
    struct log_entry {
        uint64_t location;
        uint64_t last;
    };
    struct record {
        uint64_t tcg2 = 0;  // the instances
        uint64_t cc = 0;
        uint32_t mr_offset = 0;
        std::map<std::pair<uint64_t, uint32_t>, log_entry> logs;  // by instance and format
        std::vector<measurement> measurements;
        std::vector<uint32_t> mapped_pcrs;
    } state;

    // The protocols on new handles; return the instance.
    uint64_t add_tcg2();
    uint64_t add_cc(uint32_t mr_offset);
    // What GetEventLog reports for `format` on that instance: the log in
    // firmware memory and its last entry at that offset (none: location 0).
    // Formats without a log answer EFI_INVALID_PARAMETER. Returns the log's
    // address.
    uint64_t set_event_log(uint64_t instance, uint32_t format, const std::vector<uint8_t>& log,
                           std::optional<uint64_t> last_entry);

    // Out-values are 64-bit (EFI_PHYSICAL_ADDRESS) in both forms.
    efi::efi_status get_event_log(uint64_t self, uint32_t format, uint64_t location, uint64_t last, uint64_t truncated);
    efi::efi_status hash_log_extend_event(uint64_t self, uint64_t flags, uint64_t data, uint64_t size, uint64_t event);
    efi::efi_status map_pcr_to_mr_index(uint64_t self, uint32_t pcr, uint32_t* mr);
};

}  // namespace fakefw
