#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "units.h"

namespace fakefw {

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and the EFI_FILE_PROTOCOL of its root
// and files, read only.
class file_system_unit : public unit {
public:
    using unit::unit;
    using files = std::map<std::u16string, std::vector<uint8_t>>;
    struct open_file {
        uint64_t file_system;
        bool root;
        std::u16string name;
        uint64_t position;
    };
    struct record {
        std::map<uint64_t, files> file_systems;    // by instance
        std::map<uint64_t, open_file> open;        // volumes and files not closed, by instance
        std::vector<uint64_t> read_requests;       // each Read's request in bytes
        std::vector<std::u16string> opened_names;  // the names Open was asked for
        uint64_t read_limit = 0;                   // Read brings at most this many bytes per call (0: all asked for)
        bool read_nothing = false;                 // Read answers success with no bytes
        bool over_report = false;                  // Read reports one byte more than it brought
        std::map<std::u16string, uint64_t> reported_sizes;  // GetInfo's FileSize for these names
    } state;

    // The protocol on `handle` whose root opens these files by exact name
    // (e.g. u"dir\\a.img"). Returns the instance.
    uint64_t add(uint64_t handle, files contents);
    [[nodiscard]] unsigned open_count() const { return static_cast<unsigned>(state.open.size()); }

    efi::efi_status open_volume(uint64_t self, uint64_t* root);
    efi::efi_status open(uint64_t self, uint64_t* file, const efi::char16* name, uint64_t mode, uint64_t attributes);
    efi::efi_status close(uint64_t self);
    efi::efi_status read(uint64_t self, uint64_t* size, uint64_t buffer);
    efi::efi_status get_info(uint64_t self, const efi::efi_guid_t* type, uint64_t* size, uint64_t buffer);

private:
    uint64_t file_instance();
};

}  // namespace fakefw
