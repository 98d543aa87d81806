#pragma once
#include <cstdint>
#include <vector>

#include "units.h"

namespace fakefw {

// EFI_SMBIOS_PROTOCOL's GetNext over records kept in firmware memory.
class smbios_unit : public unit {
public:
    using unit::unit;
    struct record {
        uint64_t instance = 0;
        std::vector<uint64_t> records;  // addresses, in order
    } state;

    // The protocol over these records (each the formatted area and its
    // strings, double NUL included).
    void add(const std::vector<std::vector<uint8_t>>& records);

    efi::efi_status get_next(uint64_t self, uint16_t* handle, const uint8_t* type, uint64_t* record);
};

}  // namespace fakefw
