#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "units.h"

namespace fakefw {

// EFI_GRAPHICS_OUTPUT_PROTOCOL and EFI_UGA_DRAW_PROTOCOL.
class graphics_unit : public unit {
public:
    using unit::unit;
    struct gop_mode {
        uint32_t width;
        uint32_t height;
        uint32_t pixel_format;
        uint32_t masks[4];  // red, green, blue, reserved
        uint32_t pixels_per_line;
        bool query_fails = false;
        bool query_gives_no_info = false;  // success with a null Info pointer
    };
    struct gop {
        std::vector<gop_mode> modes;
        uint64_t mode_record;
        uint64_t info;  // the current mode's information
    };
    struct uga {
        uint32_t width;
        uint32_t height;
        efi::efi_status status;
    };
    struct record {
        std::map<uint64_t, gop> gops;  // by instance
        std::vector<uint32_t> set_mode_calls;
        bool set_mode_fails = false;
        std::map<uint64_t, uga> ugas;  // by instance
    } state;

    // A graphics output protocol on `handle` with these modes, `current`
    // set; QueryMode hands out pool buffers. Returns the instance.
    uint64_t add_gop(uint64_t handle, std::vector<gop_mode> modes, uint32_t current, uint64_t frame_buffer_base,
                     uint64_t frame_buffer_size);
    // The instance's current mode number (SetMode changes it).
    [[nodiscard]] uint32_t gop_current(uint64_t instance) const;
    // A UGA draw protocol on `handle` whose GetMode answers `status` and
    // this resolution.
    uint64_t add_uga(uint64_t handle, uint32_t width, uint32_t height, efi::efi_status status = 0);

    efi::efi_status query_mode(uint64_t self, uint32_t number, uint64_t* size, uint64_t* info);
    efi::efi_status set_mode(uint64_t self, uint32_t number);
    efi::efi_status uga_get_mode(uint64_t self, uint32_t* width, uint32_t* height, uint32_t* depth, uint32_t* refresh);

private:
    void select_mode(uint64_t instance, uint32_t number);
};

}  // namespace fakefw
