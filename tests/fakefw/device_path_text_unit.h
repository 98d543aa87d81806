#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "units.h"

namespace fakefw {

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: mapped texts convert to their nodes,
// any other text to a single file-path node holding it.
class device_path_text_unit : public unit {
public:
    using unit::unit;
    struct record {
        uint64_t instance = 0;
        std::map<std::u16string, std::vector<uint8_t>> text_paths;
        std::vector<std::u16string> converted;  // each text converted, in order
    } state;

    // The protocol on a new handle; returns the instance.
    uint64_t add();
    void map_text_to_path(const std::u16string& text, std::vector<uint8_t> nodes) {
        state.text_paths[text] = std::move(nodes);
    }

    // The path's address (the service returns a pointer).
    uint64_t convert(const efi::char16* text);
};

}  // namespace fakefw
