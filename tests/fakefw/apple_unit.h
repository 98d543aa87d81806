#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "units.h"

namespace fakefw {

// Apple's device-properties protocol (UINTN version, four methods; the
// fourth lists the data) and its OS-identification protocol.
class apple_unit : public unit {
public:
    using unit::unit;
    struct record {
        uint64_t properties = 0;  // the instance
        std::vector<uint8_t> data;
        std::vector<uint8_t> growth;            // added to the data after the first listing call
        bool always_too_small = false;          // every listing answers EFI_BUFFER_TOO_SMALL with the size
        bool over_report = false;               // a successful listing reports 8 bytes more than it copied
        std::vector<uint32_t> listing_sizes;    // *size as each listing call received it
        uint64_t set_os = 0;                    // the instance
        std::vector<std::string> set_os_calls;  // "version=TEXT" / "vendor=TEXT" per call, in order
    } state;

    // The properties protocol listing `data`; returns the instance.
    uint64_t add_properties(uint64_t version, std::vector<uint8_t> data);
    // The set-OS protocol with this version (64-bit layout; tokens in the
    // 32-bit form, which the stub must never call). Returns the instance.
    uint64_t add_set_os(uint64_t version);

    efi::efi_status get_properties(uint64_t self, void* buffer, uint32_t* size);
    efi::efi_status set_os(service s, const char* text);
};

}  // namespace fakefw
