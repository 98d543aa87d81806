#pragma once
#include <cstdint>
#include <vector>

#include "units.h"

namespace fakefw {

// EFI_MEMORY_ATTRIBUTE_PROTOCOL, the PI DXE services table's memory-space
// services and the memory-acceptance protocol.
class memory_attributes_unit : public unit {
public:
    using unit::unit;
    struct attribute_call {
        service s;  // SetMemoryAttributes, ClearMemoryAttributes or SetMemorySpaceAttributes
        uint64_t base;
        uint64_t length;
        uint64_t attributes;
    };
    struct gcd_space {
        uint64_t base;
        uint64_t length;
        uint64_t attributes;
        uint32_t gcd_type;
    };
    struct record {
        uint64_t memory_attribute = 0;  // the protocol's instance
        std::vector<attribute_call> attribute_calls;
        std::vector<gcd_space> gcd_spaces;  // what GetMemorySpaceDescriptor answers from
        bool answer_uncovered = false;      // misreport: the first space for an address none covers
        uint64_t accept_protocol = 0;
        efi::efi_status accept_status = 0;  // what the acceptance call answers
    } state;

    // The memory attribute protocol on a new handle; returns the instance.
    uint64_t add_protocol();
    // PI DXE services table (also a configuration table) over `spaces`;
    // returns its address.
    uint64_t add_dxe_services(std::vector<gcd_space> spaces);
    // Memory-acceptance protocol whose one call answers `status`.
    uint64_t add_accept_protocol(efi::efi_status status);

    efi::efi_status memory_attributes(service s, uint64_t self, uint64_t base, uint64_t length, uint64_t attributes);
    efi::efi_status get_memory_space_descriptor(uint64_t address, gcd_space* space);
    efi::efi_status set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes);
    efi::efi_status accept_memory(uint64_t self);
};

}  // namespace fakefw
