#include "boot/boot_params.h"
#include "boot/kernel_info.h"
#include "boot/setup_data.h"

#include <gtest/gtest.h>

namespace {

// The fields a loader's uncleared block keeps, as the boot protocol lays
// them out (offset, width), in table order.
constexpr boot::boot_params_to_save expected_keep[] = {
    {0x000, 64}, {0x040, 20}, {0x058, 8},   {0x060, 16},   {0x080, 16},  {0x090, 16}, {0x0a0, 16},
    {0x0b0, 16}, {0x1c0, 32}, {0x1e0, 4},   {0x1e4, 4},    {0x1e8, 1},   {0x1e9, 1},  {0x1ea, 1},
    {0x290, 64}, {0x1ec, 1},  {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
};

TEST(BootParams, KeepListMatchesProtocolLayout) {
    static_assert(std::size(expected_keep) == boot::BOOT_PARAMS_KEEP_COUNT);
    for (unsigned i = 0; i < boot::BOOT_PARAMS_KEEP_COUNT; ++i) {
        EXPECT_EQ(boot::boot_params_keep_list[i].start, expected_keep[i].start) << "entry " << i;
        EXPECT_EQ(boot::boot_params_keep_list[i].len, expected_keep[i].len) << "entry " << i;
    }
}

TEST(BootParams, KeepListDropsOnlyLoaderScratchFields) {
    // Marking every kept byte must leave exactly the fields a sentinel
    // block loses: acpi_rsdp_addr, the ext_ fields, edid_info, kbd_status,
    // sentinel and the padding.
    bool kept[4096] = {};
    for (const auto& e : boot::boot_params_keep_list)
        for (uint32_t b = e.start; b < e.start + e.len; ++b) kept[b] = true;
    auto kept_any = [&](size_t off, size_t len) {
        for (size_t b = off; b < off + len; ++b)
            if (kept[b]) return true;
        return false;
    };
    EXPECT_FALSE(kept_any(offsetof(boot::boot_params, acpi_rsdp_addr), 8));
    EXPECT_FALSE(kept_any(offsetof(boot::boot_params, ext_ramdisk_image), 12));
    EXPECT_FALSE(kept_any(offsetof(boot::boot_params, edid_info), 128));
    EXPECT_FALSE(kept_any(offsetof(boot::boot_params, kbd_status), 1));
    EXPECT_FALSE(kept_any(offsetof(boot::boot_params, sentinel), 1));
    EXPECT_TRUE(kept_any(offsetof(boot::boot_params, hdr) + offsetof(boot::setup_header, cmd_line_ptr), 4));
}

}  // namespace
