#pragma once
#include <cstdint>
#include <vector>

#include "units.h"

namespace fakefw {

// EFI_LOAD_FILE2_PROTOCOL of an initial RAM disk provider.
class load_file2_unit : public unit {
public:
    using unit::unit;
    struct load_file_call {
        uint64_t file_path;  // the remaining device path handed in
        bool boot_policy;
        uint64_t size;  // *BufferSize on entry
        uint64_t buffer;
    };
    struct record {
        uint64_t instance = 0;
        std::vector<uint8_t> initrd;                               // what LoadFile hands out
        efi::efi_status probe_status = efi::EFI_BUFFER_TOO_SMALL;  // a call without a buffer answers it
        int64_t misreport = 0;  // added to the size a successful load reports
        std::vector<load_file_call> calls;
    } state;

    // The protocol on a new handle whose device path is the initrd vendor
    // media node. Returns the handle.
    uint64_t add_initrd_provider(std::vector<uint8_t> data, efi::efi_status probe_status = efi::EFI_BUFFER_TOO_SMALL);

    efi::efi_status load_file(uint64_t self, uint64_t path, bool policy, uint64_t* size, uint64_t buffer);
};

}  // namespace fakefw
