#pragma once
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/layout_check.h"
#include "efi/guids.h"
#include "efi/types.h"

// Graphics output for the kernel proper: the frame buffer of the Graphics
// Output Protocol (or the resolution of the older UGA draw protocol) in
// screen_info, with the mode change that "video=efifb:..." asks for
// (boot sequence step 14).

namespace efi {

// EFI_PIXEL_BITMASK.
struct efi_pixel_bitmask_t {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};
static_assert(sizeof(efi_pixel_bitmask_t) == 16);

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION (one layout for both forms).
struct efi_graphics_output_mode_info_t {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    uint32_t PixelFormat;
    efi_pixel_bitmask_t PixelInformation;
    uint32_t PixelsPerScanLine;
};
static_assert(sizeof(efi_graphics_output_mode_info_t) == 36);
BOOT_FIELD(efi_graphics_output_mode_info_t, HorizontalResolution, 4, 4);
BOOT_FIELD(efi_graphics_output_mode_info_t, VerticalResolution, 8, 4);
BOOT_FIELD(efi_graphics_output_mode_info_t, PixelFormat, 12, 4);
BOOT_FIELD(efi_graphics_output_mode_info_t, PixelInformation, 16, 16);
BOOT_FIELD(efi_graphics_output_mode_info_t, PixelsPerScanLine, 32, 4);

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, 64-bit.
struct efi_graphics_output_mode_64_t {
    uint32_t MaxMode;
    uint32_t Mode;
    uint64_t Info;
    uint64_t SizeOfInfo;
    uint64_t FrameBufferBase;
    uint64_t FrameBufferSize;
};
static_assert(sizeof(efi_graphics_output_mode_64_t) == 40);
BOOT_FIELD(efi_graphics_output_mode_64_t, Info, 8, 8);
BOOT_FIELD(efi_graphics_output_mode_64_t, FrameBufferBase, 24, 8);
BOOT_FIELD(efi_graphics_output_mode_64_t, FrameBufferSize, 32, 8);

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, 32-bit: FrameBufferBase after a 32-bit
// SizeOfInfo.
struct efi_graphics_output_mode_32_t {
    uint32_t MaxMode;
    uint32_t Mode;
    uint32_t Info;
    uint32_t SizeOfInfo;
    uint64_t FrameBufferBase;
    uint32_t FrameBufferSize;
};
BOOT_FIELD(efi_graphics_output_mode_32_t, Info, 8, 4);
BOOT_FIELD(efi_graphics_output_mode_32_t, SizeOfInfo, 12, 4);
BOOT_FIELD(efi_graphics_output_mode_32_t, FrameBufferBase, 16, 8);
BOOT_FIELD(efi_graphics_output_mode_32_t, FrameBufferSize, 24, 4);

// EFI_GRAPHICS_OUTPUT_PROTOCOL members, by slot (8 or 4 bytes each).
inline constexpr unsigned GOP_QUERY_MODE = 0;
inline constexpr unsigned GOP_SET_MODE = 1;
inline constexpr unsigned GOP_MODE = 3;
// EFI_UGA_DRAW_PROTOCOL: GetMode first.
inline constexpr unsigned UGA_GET_MODE = 0;

// screen_info: orig_video_isVGA of a UEFI frame buffer, capabilities bits.
inline constexpr uint8_t VIDEO_TYPE_EFI = 0x70;
inline constexpr uint32_t VIDEO_CAPABILITY_SKIP_QUIRKS = 0x1;
inline constexpr uint32_t VIDEO_CAPABILITY_64BIT_BASE = 0x2;

// The request of "video=efifb:...", kept until the graphics step.
enum video_request_kind : uint32_t {
    video_keep = 0,
    video_mode_number = 1,
    video_resolution = 2,
    video_auto = 3,
    video_list = 4,
};
struct video_request_record {
    uint32_t kind;
    uint32_t mode_or_width;  // mode number, or width for video_resolution
    uint32_t height;
    int32_t format;  // -1 any, else the PixelFormat wanted
    uint8_t depth;   // bits per pixel wanted, 0 = any
};
extern video_request_record video_request;

[[nodiscard]] bool has_prefix(const char* s, const char* prefix);
// Bits per pixel of a mode: from the masks for PixelBitMask, else 32.
[[nodiscard]] uint8_t pixel_format_bits(uint32_t format, const efi_pixel_bitmask_t& masks);
void mask_to_shift_and_size(uint32_t mask, uint8_t* position, uint8_t* size);

// Parses the text after "video=efifb:"; the last accepted item wins.
void parse_video_options(const char* text);

// Describes a GOP frame buffer in si after the mode the request asks for.
[[nodiscard]] efi_status setup_graphics_output(boot::screen_info* si, const efi_guid_t* guid, uint64_t size);

// The graphics step: zeroes screen_info, then fills it from the GOP or the
// UGA fallback. Never stops the boot.
void setup_graphics(boot::boot_params* bp);

}  // namespace efi
