/*
 * Picks a display mode and records the resulting frame buffer in screen_info. parse_video_options
 * stores the user's wish in video_request, which setup_graphics relies on later, so parsing has to
 * come first. setup_graphics tries the Graphics Output Protocol: it selects an instance, lets
 * choose_mode turn the wish into a mode number, switches if that differs, and describes whatever
 * mode is then active. If that path fails, setup_uga fills in what the older UGA protocol can
 * tell. A wish that cannot be met leaves the current mode in place rather than failing.
 */
#include "efistub/graphics.h"

#include "decompressor/lib/string.h"
#include "efi/guids.h"
#include "efistub/firmware.h"
#include "efistub/protocol_call.h"
#include "efistub/services.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

// Written by parse_video_options and read by choose_mode and its helpers. mode_or_width holds a
// mode number or a width depending on kind, so check kind before reading it.
constinit video_request_record video_request = {};

namespace {

// 10,000,000 microseconds, the 10 seconds that the messages in list_modes promise.
constexpr uint64_t LIST_WAIT_US = 10000000;

// The GOP's Mode record, in either layout.
struct gop_mode {
    // The fields are copied, so a gop_mode is a snapshot: after set_mode it is out of date and
    // read_mode must be called again.
    uint32_t max_mode;
    uint32_t mode;
    uint64_t info;
    uint64_t frame_buffer_base;
};

gop_mode read_mode(uint64_t gop) {
    const uint64_t record = protocol::member(gop, 0, GOP_MODE);
    if (firmware_native()) {
        const auto* m = at<const efi_graphics_output_mode_64_t>(record);
        return {m->MaxMode, m->Mode, m->Info, m->FrameBufferBase};
    }
    const auto* m = at<const efi_graphics_output_mode_32_t>(record);
    return {m->MaxMode, m->Mode, m->Info, m->FrameBufferBase};
}

// Returns a reference into the firmware's own record, not a copy. Do not hold it across set_mode,
// which can change or replace that record.
const efi_graphics_output_mode_info_t& current_info(uint64_t gop) {
    return *at<const efi_graphics_output_mode_info_t>(read_mode(gop).info);
}

// The formats up to PixelBitMask have a linear frame buffer; PixelBltOnly, the next value, has
// none that the kernel could draw into.
bool usable(uint32_t format) { return format <= PixelBitMask; }

// QueryMode(This, ModeNumber, &SizeOfInfo, &Info): copies the information
// and frees the firmware's buffer.
efi_status query_mode(uint64_t gop, uint32_t number, efi_graphics_output_mode_info_t* out) {
    const uint64_t fn = protocol::member(gop, 0, GOP_QUERY_MODE);
    // Both out-values start at zero because 32-bit firmware fills just their low four bytes, and
    // info is used below as a full address.
    uint64_t size = 0;
    uint64_t info = 0;
    efi_status status;
    if (firmware_native()) {
        using query_fn = efi_status(EFIAPI*)(uint64_t, uint32_t, uint64_t*, uint64_t*);
        status = reinterpret_cast<query_fn>(fn)(gop, number, &size, &info);
    } else {
        status = protocol::call32(fn, lo(gop), number, word(&size), word(&info));
    }
    if (status != EFI_SUCCESS) return status;
    // Guards against firmware that reports success without a buffer; the copy below would
    // otherwise read address 0.
    if (info == 0) return EFI_DEVICE_ERROR;
    // The information lives in a pool buffer that the caller must release, so it is copied out
    // before the free. Callers therefore own plain stack copies and have nothing to clean up.
    boot::memcpy(out, at<const void>(info), sizeof(*out));
    bs_free_pool(at<void>(info));
    return EFI_SUCCESS;
}

efi_status set_mode(uint64_t gop, uint32_t number) {
    const uint64_t fn = protocol::member(gop, 0, GOP_SET_MODE);
    if (firmware_native()) {
        using set_fn = efi_status(EFIAPI*)(uint64_t, uint32_t);
        return reinterpret_cast<set_fn>(fn)(gop, number);
    }
    return protocol::call32(fn, lo(gop), number);
}

// All four out-values are 32-bit in both layouts, so no high halves need clearing before the call.
efi_status uga_get_mode(uint64_t uga, uint32_t* width, uint32_t* height, uint32_t* depth, uint32_t* refresh) {
    const uint64_t fn = protocol::member(uga, 0, UGA_GET_MODE);
    if (firmware_native()) {
        using get_fn = efi_status(EFIAPI*)(uint64_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*);
        return reinterpret_cast<get_fn>(fn)(uga, width, height, depth, refresh);
    }
    return protocol::call32(fn, lo(uga), word(width), word(height), word(depth), word(refresh));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// An option item ends at a comma or at the end of the text. The parser uses this to reject
// trailing characters, such as \"autox\".
bool item_end(char c) { return c == 0 || c == ','; }

uint32_t bits_of(const efi_graphics_output_mode_info_t& info) {
    return pixel_format_bits(info.PixelFormat, info.PixelInformation);
}

// A negative format and a zero depth act as wildcards. A request for 1024x768-32 matches both rgb
// and bgr modes, since each counts as 32 bits, while 1024x768-rgb needs that exact PixelFormat and
// passes over a bitmask mode with the same layout.
bool matches_request(const efi_graphics_output_mode_info_t& info) {
    const video_request_record& r = video_request;
    return info.HorizontalResolution == r.mode_or_width && info.VerticalResolution == r.height &&
           (r.format < 0 || static_cast<uint32_t>(r.format) == info.PixelFormat) &&
           (r.depth == 0 || r.depth == bits_of(info));
}

uint32_t choose_mode_number(uint64_t gop, const gop_mode& mode) {
    const uint32_t n = video_request.mode_or_width;
    // Tested before the range check and the query, so asking for the active mode costs no firmware
    // call and prints no error.
    if (n == mode.mode) return mode.mode;
    // Mode numbers run from 0 to max_mode - 1, so with max_mode 4 a request for 4 is refused. As
    // with the failures below, returning the current number makes the caller skip SetMode.
    if (n >= mode.max_mode) {
        stub_printk(STUB_ERR "ERROR: Requested mode is invalid\n");
        return mode.mode;
    }
    efi_graphics_output_mode_info_t info;
    if (query_mode(gop, n, &info) != EFI_SUCCESS) {
        stub_printk(STUB_ERR "ERROR: Couldn't get mode information\n");
        return mode.mode;
    }
    if (!usable(info.PixelFormat)) {
        stub_printk(STUB_ERR "ERROR: Invalid PixelFormat\n");
        return mode.mode;
    }
    return n;
}

uint32_t choose_resolution(uint64_t gop, const gop_mode& mode) {
    // The current mode wins when it already fits, even if a lower-numbered mode fits too, which
    // avoids a needless mode switch.
    if (matches_request(current_info(gop))) return mode.mode;
    for (uint32_t n = 0; n < mode.max_mode; ++n) {
        if (n == mode.mode) continue;
        efi_graphics_output_mode_info_t info;
        // One mode that cannot be queried does not end the search. Among the others the
        // lowest-numbered usable match is taken.
        if (query_mode(gop, n, &info) != EFI_SUCCESS) continue;
        if (usable(info.PixelFormat) && matches_request(info)) return n;
    }
    stub_printk(STUB_ERR "ERROR: Couldn't find requested mode\n");
    return mode.mode;
}

uint32_t choose_best(uint64_t gop, const gop_mode& mode) {
    const efi_graphics_output_mode_info_t& now = current_info(gop);
    // The current mode is the one to beat, so it is kept when nothing is strictly better.
    uint32_t best = mode.mode;
    uint32_t best_area = now.HorizontalResolution * now.VerticalResolution;
    uint32_t best_bits = bits_of(now);
    for (uint32_t n = 0; n < mode.max_mode; ++n) {
        if (n == mode.mode) continue;
        efi_graphics_output_mode_info_t info;
        if (query_mode(gop, n, &info) != EFI_SUCCESS || !usable(info.PixelFormat)) continue;
        const uint32_t area = info.HorizontalResolution * info.VerticalResolution;
        const uint32_t bits = bits_of(info);
        // Area decides first and depth just breaks ties. From 1024x768 (786432 pixels), 1280x720
        // (921600) wins whatever its depth; another mode of 786432 pixels wins only with more
        // bits. On a full tie the earlier choice stays.
        if (area > best_area || (area == best_area && bits > best_bits)) {
            best = n;
            best_area = area;
            best_bits = bits;
        }
    }
    return best;
}

const char* format_name(uint32_t format) {
    switch (format) {
        case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
        case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
        // Empty because list_modes prints the bit depth in this place for bitmask modes.
        case PixelBitMask: return "";
        case PixelBltOnly: return "blt";
        default: return "xxx";
    }
}

void list_modes(uint64_t gop, const gop_mode& mode) {
    stub_printk("Available graphics modes are 0-%u\n", mode.max_mode - 1);
    puts_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t n = 0; n < mode.max_mode; ++n) {
        efi_graphics_output_mode_info_t info;
        if (query_mode(gop, n, &info) != EFI_SUCCESS) continue;
        // Zero for the named formats. With the precision of 0 in the format below, standard printf
        // rules print no digits for it, so a line ends in \"-rgb\" or, for a 16-bit bitmask mode,
        // in \"-16\".
        const uint8_t depth =
            info.PixelFormat == PixelBitMask ? pixel_format_bits(PixelBitMask, info.PixelInformation) : 0;
        stub_printk("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == mode.mode ? '*' : ' ',
                    usable(info.PixelFormat) ? ' ' : '-', info.HorizontalResolution, info.VerticalResolution,
                    format_name(info.PixelFormat), depth);
    }
    puts_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key_t key;
    const efi_status status = wait_for_key_or_timeout(LIST_WAIT_US, &key);
    // A key press and a timeout both mean the user had a chance to read the list. Other results,
    // such as a missing keyboard, may return at once, so the stall keeps the list on screen.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_printk(STUB_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        bs_stall(LIST_WAIT_US);
    }
}

// Returns the number of the mode to use and does not switch itself. Listing, and kinds not named
// here, give back the current number.
uint32_t choose_mode(uint64_t gop) {
    const gop_mode mode = read_mode(gop);
    switch (video_request.kind) {
        case video_mode_number: return choose_mode_number(gop, mode);
        case video_resolution: return choose_resolution(gop, mode);
        case video_auto: return choose_best(gop, mode);
        case video_list: list_modes(gop, mode); return mode.mode;
        default: return mode.mode;
    }
}

void describe_gop_mode(boot::screen_info* si, uint64_t gop) {
    // Read again here because the caller may just have changed the mode; a snapshot taken before
    // that would describe the old frame buffer.
    const gop_mode mode = read_mode(gop);
    const efi_graphics_output_mode_info_t& info = current_info(gop);
    si->orig_video_isVGA = VIDEO_TYPE_EFI;
    si->lfb_width = static_cast<uint16_t>(info.HorizontalResolution);
    si->lfb_height = static_cast<uint16_t>(info.VerticalResolution);
    si->lfb_base = lo(mode.frame_buffer_base);
    si->ext_lfb_base = hi(mode.frame_buffer_base);
    // The flag tells the reader of screen_info that ext_lfb_base counts. A base of 0x400000000 is
    // stored as low half 0 and high half 4, and would look like address 0 without it.
    if (si->ext_lfb_base != 0) si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
    si->pages = 1;
    if (info.PixelFormat == PixelBitMask) {
        const efi_pixel_bitmask_t& m = info.PixelInformation;
        mask_to_shift_and_size(m.RedMask, &si->red_pos, &si->red_size);
        mask_to_shift_and_size(m.GreenMask, &si->green_pos, &si->green_size);
        mask_to_shift_and_size(m.BlueMask, &si->blue_pos, &si->blue_size);
        mask_to_shift_and_size(m.ReservedMask, &si->rsvd_pos, &si->rsvd_size);
        // Sums the channel widths: 5, 6 and 5 bits with no reserved bits give 16, and 1024 pixels
        // per scan line then give a line length of 16 * 1024 / 8 = 2048 bytes.
        si->lfb_depth = static_cast<uint16_t>(si->red_size + si->green_size + si->blue_size + si->rsvd_size);
        si->lfb_linelength = static_cast<uint16_t>(si->lfb_depth * info.PixelsPerScanLine / 8);
    } else {
        // Not rgb means bgr here, as setup_graphics_output has passed over instances in unusable
        // formats. The two layouts differ just in swapping red and blue between bits 0 and 16.
        const bool rgb = info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
        si->red_pos = rgb ? 0 : 16;
        si->green_pos = 8;
        si->blue_pos = rgb ? 16 : 0;
        si->rsvd_pos = 24;
        si->lfb_depth = 32;
        // Uses PixelsPerScanLine, not the visible width, because lines may be padded: a 1366-pixel
        // mode with 1376 pixels per line needs 5504 bytes.
        si->lfb_linelength = static_cast<uint16_t>(info.PixelsPerScanLine * 4);
    }
    si->lfb_size = static_cast<uint32_t>(si->lfb_linelength) * si->lfb_height;
    si->capabilities |= VIDEO_CAPABILITY_SKIP_QUIRKS;
}

// A pool buffer of the handles with `guid`, of the size the probe reported.
efi_status locate_handles(const efi_guid_t* guid, uint64_t* size, void** handles) {
    efi_status status = bs_allocate_pool(EfiLoaderData, *size, handles);
    if (status != EFI_SUCCESS) return status;
    // size is rewritten with the bytes actually filled in, and the callers compute their handle
    // count from that.
    status = bs_locate_handle(ByProtocol, guid, 0, size, *handles);
    // The buffer is freed here on failure, so the caller owns and must free it only after
    // EFI_SUCCESS.
    if (status != EFI_SUCCESS) bs_free_pool(*handles);
    return status;
}

void setup_uga(boot::screen_info* si) {
    uint64_t size = 0;
    // A probe with no buffer: EFI_BUFFER_TOO_SMALL means that handles exist and size now says how
    // many bytes they take. Another result leaves screen_info untouched.
    if (bs_locate_handle(ByProtocol, &UGA_DRAW_PROTOCOL_GUID, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return;
    void* handles = nullptr;
    if (locate_handles(&UGA_DRAW_PROTOCOL_GUID, &size, &handles) != EFI_SUCCESS) return;

    // The first PCI device with a working GetMode, else the first instance.
    uint32_t width = 0;
    uint32_t height = 0;
    bool first_known = false;
    const uint64_t count = size / firmware_handle_size();
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t handle = handle_at(handles, i);
        uint64_t uga = 0;
        if (bs_handle_protocol(handle, &UGA_DRAW_PROTOCOL_GUID, &uga) != EFI_SUCCESS) continue;
        uint64_t pci = 0;
        const bool is_pci = bs_handle_protocol(handle, &PCI_IO_PROTOCOL_GUID, &pci) == EFI_SUCCESS;
        uint32_t w = 0, h = 0, depth = 0, refresh = 0;
        if (uga_get_mode(uga, &w, &h, &depth, &refresh) != EFI_SUCCESS) continue;
        // The first working instance is stored provisionally, and a later one replaces it only if
        // it is a PCI device, which also ends the search. With working instances A (not PCI), B
        // (not PCI) and C (PCI), A is stored, B is ignored and C is used.
        if (!first_known || is_pci) {
            width = w;
            height = h;
            if (is_pci) break;
            first_known = true;
        }
    }

    // Both stay zero when no instance answered, and screen_info is then left as it was. GetMode
    // gives no frame buffer address or line length, so those fields are not set here.
    if (width != 0 || height != 0) {
        si->orig_video_isVGA = VIDEO_TYPE_EFI;
        si->lfb_depth = 32;
        si->lfb_width = static_cast<uint16_t>(width);
        si->lfb_height = static_cast<uint16_t>(height);
        si->red_size = 8;
        si->red_pos = 16;
        si->green_size = 8;
        si->green_pos = 8;
        si->blue_size = 8;
        si->blue_pos = 0;
        si->rsvd_size = 8;
        si->rsvd_pos = 24;
    }
    bs_free_pool(handles);
}

}  // namespace

// The comparison stops at the end of s, so a text shorter than the prefix is simply no match and
// is not read past its end.
bool has_prefix(const char* s, const char* prefix) { return boot::strncmp(s, prefix, boot::strlen(prefix)) == 0; }

uint8_t pixel_format_bits(uint32_t format, const efi_pixel_bitmask_t& masks) {
    if (format != PixelBitMask) return 32;
    const uint32_t m = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
    // Both bit-scan builtins are undefined for 0, so empty masks are answered before them.
    if (m == 0) return 0;
    // Measures from the lowest to the highest set bit of the combined masks. 0xf800, 0x07e0 and
    // 0x001f combine to 0xffff, giving 15 - 0 + 1 = 16; unused bits between channels count too.
    return static_cast<uint8_t>((31 - __builtin_clz(m)) - __builtin_ctz(m) + 1);
}

// Assumes the mask is one unbroken run of bits. For 0x07e0 the lowest set bit is 5 and the highest
// 10, so position is 5 and size 6.
void mask_to_shift_and_size(uint32_t mask, uint8_t* position, uint8_t* size) {
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    *position = static_cast<uint8_t>(__builtin_ctz(mask));
    *size = static_cast<uint8_t>((31 - __builtin_clz(mask)) - *position + 1);
}

// Walks a comma-separated list in which each accepted item overwrites the request, so in
// \"auto,list\" the last one wins. A malformed item is skipped and leaves an earlier request
// standing.
void parse_video_options(const char* text) {
    const char* p = text;
    while (*p != 0) {
        char* end = nullptr;
        bool accepted = false;
        if (has_prefix(p, "mode=")) {
            // No digits read as 0: "mode=" alone asks for mode 0.
            const uint64_t n = boot::parse_unsigned(p + 5, &end, 0);
            if (item_end(*end)) {
                video_request.kind = video_mode_number;
                video_request.mode_or_width = static_cast<uint32_t>(n);
                p = end;
                accepted = true;
            }
        } else if (is_digit(*p)) {
            const uint64_t width = boot::parse_unsigned(p, &end, 10);
            // Demanding a digit after the x rejects \"800x\", which would otherwise be taken as a
            // height of 0.
            if (*end == 'x' && is_digit(end[1])) {
                const uint64_t height = boot::parse_unsigned(end + 1, &end, 10);
                // The wildcards matches_request understands; they stay in force when the item has
                // no suffix.
                int32_t format = -1;
                uint8_t depth = 0;
                bool ok = true;
                if (*end == '-') {
                    if (has_prefix(end + 1, "rgb")) {
                        format = PixelRedGreenBlueReserved8BitPerColor;
                        // Steps over the dash and the three letters, so the end check below sees
                        // what follows the name.
                        end += 4;
                    } else if (has_prefix(end + 1, "bgr")) {
                        format = PixelBlueGreenRedReserved8BitPerColor;
                        end += 4;
                    } else if (is_digit(end[1])) {
                        depth = static_cast<uint8_t>(boot::parse_unsigned(end + 1, &end, 10));
                    } else {
                        ok = false;
                    }
                }
                // The request is written only after the whole item has proved valid, so
                // \"1024x768-rgbx\" cannot leave it half changed.
                if (ok && item_end(*end)) {
                    video_request.kind = video_resolution;
                    video_request.mode_or_width = static_cast<uint32_t>(width);
                    video_request.height = static_cast<uint32_t>(height);
                    video_request.format = format;
                    video_request.depth = depth;
                    p = end;
                    accepted = true;
                }
            }
        } else if (has_prefix(p, "auto") && item_end(p[4])) {
            video_request.kind = video_auto;
            p += 4;
            accepted = true;
        } else if (has_prefix(p, "list") && item_end(p[4])) {
            video_request.kind = video_list;
            p += 4;
            accepted = true;
        }
        if (!accepted)
            while (*p != 0 && *p != ',') ++p;
        // At this point p is at a comma or at the end, whether the item was accepted or not.
        // Passing the comma is what lets the loop advance, also over empty items.
        if (*p == ',') ++p;
    }
}

// size is the byte count from the caller's probe. Failures are returned before si is written, so
// setup_uga can still start from a cleared record.
efi_status setup_graphics_output(boot::screen_info* si, const efi_guid_t* guid, uint64_t size) {
    void* handles = nullptr;
    efi_status status = locate_handles(guid, &size, &handles);
    if (status != EFI_SUCCESS) return status;

    // The first usable instance, unless one drives the console.
    uint64_t first = 0;
    uint64_t chosen = 0;
    const uint64_t count = size / firmware_handle_size();
    for (uint64_t i = 0; i < count && chosen == 0; ++i) {
        const uint64_t handle = handle_at(handles, i);
        uint64_t gop = 0;
        if (bs_handle_protocol(handle, guid, &gop) != EFI_SUCCESS || gop == 0) continue;
        if (!usable(current_info(gop).PixelFormat)) continue;
        uint64_t console = 0;
        // An instance whose handle also carries the console device protocol is the one the user is
        // looking at, so it ends the loop at once; first is just the fallback.
        if (bs_handle_protocol(handle, &CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS)
            chosen = gop;
        else if (first == 0)
            first = gop;
    }
    if (chosen == 0) chosen = first;
    if (chosen == 0) {
        bs_free_pool(handles);
        return EFI_NOT_FOUND;
    }

    const uint32_t mode = choose_mode(chosen);
    // A failed switch is reported but not fatal, because describe_gop_mode reads the mode that is
    // really active afterwards.
    if (mode != read_mode(chosen).mode && set_mode(chosen, mode) != EFI_SUCCESS)
        stub_printk(STUB_ERR "ERROR: Failed to set requested mode\n");

    describe_gop_mode(si, chosen);
    bs_free_pool(handles);
    return EFI_SUCCESS;
}

void setup_graphics(boot::boot_params* bp) {
    boot::screen_info* si = &bp->screen_info;
    // Cleared first so that fields neither path sets read as zero rather than as leftovers.
    boot::memset(si, 0, sizeof(*si));
    uint64_t size = 0;
    efi_status status = bs_locate_handle(ByProtocol, &GRAPHICS_OUTPUT_PROTOCOL_GUID, 0, &size, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL) status = setup_graphics_output(si, &GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    // Covers both a probe that found no GOP handles and a GOP setup that failed. setup_uga returns
    // nothing, so with no display at all the record simply stays zero.
    if (status != EFI_SUCCESS) setup_uga(si);
}

}  // namespace efi
