#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "units.h"

namespace fakefw {

// EFI_RNG_PROTOCOL.
class rng_unit : public unit {
public:
    using unit::unit;
    struct record {
        std::vector<uint8_t> bytes;  // GetRNG fills buffers from these, repeated
        size_t next = 0;
        bool raw_unsupported = false;         // EFI_RNG_ALGORITHM_RAW answers EFI_UNSUPPORTED
        std::vector<uint64_t> requests;       // each GetRNG's size
        std::vector<std::string> algorithms;  // GUID text of each algorithm ("" for the default)
    } state;

    // The protocol on a new handle, GetRNG answering from `bytes`. Returns
    // the instance.
    uint64_t add(std::vector<uint8_t> bytes);

    efi::efi_status get_rng(uint64_t self, uint64_t size, void* buffer, const efi::efi_guid_t* algorithm);
};

}  // namespace fakefw
