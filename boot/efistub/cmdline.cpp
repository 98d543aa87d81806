/*
 * Turns the firmware's UTF-16 load options into a UTF-8 command line and picks out the options
 * that steer the stub. load_options_to_cmdline measures the raw bytes, strips a load option
 * descriptor if one wraps them, counts the UTF-8 length and then formats into a pool buffer of
 * that size. The counting and formatting passes must agree on how each character is encoded, since
 * the count is both the buffer size and the precision. parse_stub_options works separately on a
 * finished line and leaves its results in global flags, so it has to run before those flags are
 * read.
 */
#include "efistub/cmdline.h"

#include <stdarg.h>

#include "decompressor/lib/cmdline.h"
#include "decompressor/lib/format.h"
#include "decompressor/lib/string.h"
#include "decompressor/mm/kaslr.h"
#include "efistub/firmware.h"
#include "efistub/graphics.h"
#include "efistub/measure.h"
#include "efistub/services.h"

namespace efi {

constinit uint8_t stub_opt_nokaslr = 0;
constinit uint8_t stub_opt_noinitrd = 0;
constinit uint8_t stub_opt_no5lvl = 0;
constinit int32_t stub_opt_mem_encrypt = 0;
constinit uint8_t stub_opt_nochunk = 0;
constinit uint8_t stub_opt_disable_early_pci_dma = 0;

constinit uint8_t load_option_descriptor_warned = 0;
constinit uint8_t optional_data_warned = 0;

namespace {

// Copied bytewise because the options may sit at an odd address; read_u32 does the same.
uint16_t read_u16(const uint8_t* p) {
    uint16_t v;
    boot::memcpy(&v, p, sizeof(v));
    return v;
}
uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    boot::memcpy(&v, p, sizeof(v));
    return v;
}

constexpr uint32_t load_option_known_attributes = LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN | LOAD_OPTION_CATEGORY;

// bounded_format without the printf check: "%ls" takes UTF-16 text here.
int format_utf16(char* buf, uint64_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = boot::bounded_vformat(buf, size, format, args);
    va_end(args);
    return n;
}

// A high surrogate followed by a low one encodes a single character, which takes four bytes in
// UTF-8.
bool is_high_surrogate(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// UTF-8 length of the options up to the first NUL or LF, cut at the last
// unquoted white space when it would exceed stub_cmdline_max. The options
// may start at an odd address (after a load option descriptor).
uint64_t cmdline_length(const uint8_t* options, uint64_t units) {
    uint64_t length = 0;
    // Holds the byte count before the latest unquoted white space, so cutting there drops the
    // space and the unfinished word after it. It stays 0 until such a space is seen.
    uint64_t last_space = 0;
    bool quoted = false;
    for (uint64_t i = 0; i < units; ++i) {
        const uint16_t u = read_u16(options + 2 * i);
        if (u == 0 || u == '\n') break;
        if (u < 0x80) {
            if (u == '"')
                quoted = !quoted;
            else if (!quoted && boot::is_space(static_cast<char>(u)))
                last_space = length;
            length += 1;
        } else if (u < 0x800) {
            length += 2;
        } else if (is_high_surrogate(u)) {
            // A high surrogate in the very last unit has no partner to read and is not counted.
            if (i + 1 == units) break;
            if (is_low_surrogate(read_u16(options + 2 * (i + 1)))) {
                ++i;
                length += 4;
            } else {
                // An unpaired high surrogate counts as a three-byte replacement, and the unit
                // after it is examined on its own in the next round.
                length += 3;
            }
        } else {
            length += 3;
        }
        // With the last unquoted space at 2000 and a word running on to byte 2048, the result is
        // 2000. If no unquoted space came before the limit, the result is 0 and the line is empty.
        if (length > stub_cmdline_max) {
            stub_printk(STUB_ERR "ERROR: Command line is too long: truncated to %d bytes\n",
                        static_cast<int>(last_space));
            return last_space;
        }
    }
    return length;
}

}  // namespace

void unwrap_load_option_descriptor(const uint8_t** options, uint32_t* size) {
    const uint8_t* p = *options;
    const uint32_t total = *size;
    // The fixed head is four attribute bytes and a two-byte path length, so at least six bytes are
    // needed. Starting `pos` at 6 therefore keeps it within `total`, and the subtractions below
    // cannot wrap.
    if (p == nullptr || total <= 5) return;
    // Plain text normally fails here: the units of "ro" read as 0x006f0072, which has bits outside
    // the known attributes.
    if ((read_u32(p) & ~load_option_known_attributes) != 0) return;
    const uint32_t path_length = read_u16(p + 4);

    uint32_t pos = 6;
    for (;;) {
        if (total - pos < 2) return;
        const uint16_t unit = read_u16(p + pos);
        pos += 2;
        if (unit == 0) break;
    }
    const uint32_t description_end = pos;

    for (;;) {
        if (total - pos < sizeof(efi_generic_dev_path)) return;
        const uint8_t type = p[pos];
        const uint8_t sub_type = p[pos + 1];
        const uint16_t length = read_u16(p + pos + 2);
        // A length below the header size could stall the walk, 0 forever, and one beyond the
        // remaining bytes would carry `pos` past the end.
        if (length < sizeof(efi_generic_dev_path) || length > total - pos) return;
        pos += length;
        if ((type & 0x7f) == EFI_DEV_END_PATH && sub_type == EFI_DEV_END_ENTIRE) break;
    }
    // The nodes must fill exactly the stated path length. With the description "Linux", `pos` is 6
    // + 12 = 18; a lone 4-byte end node brings it to 22, so the stated length must be 4. Of 40
    // bytes in total, the last 18 then become the options.
    if (pos - description_end != path_length) return;

    // Every check has passed, and only now are the caller's values changed. When nothing follows
    // the path, the pointer becomes null and the caller builds an empty line.
    if (!load_option_descriptor_warned) {
        stub_printk(STUB_WARN "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
        load_option_descriptor_warned = 1;
    }
    if (!optional_data_warned) {
        stub_printk(STUB_WARN "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
        optional_data_warned = 1;
    }
    *size = total - pos;
    *options = *size != 0 ? p + pos : nullptr;
}

char* load_options_to_cmdline(uint64_t loaded_image, int* size) {
    uint32_t options_size;
    uint64_t options_address;
    if (firmware_native()) {
        auto* image = reinterpret_cast<const efi_loaded_image_64_t*>(loaded_image);
        options_size = image->LoadOptionsSize;
        options_address = image->LoadOptions;
    } else {
        auto* image = reinterpret_cast<const efi_loaded_image_32_t*>(loaded_image);
        options_size = image->LoadOptionsSize;
        options_address = image->LoadOptions;
    }
    auto* options = reinterpret_cast<const uint8_t*>(options_address);

    // Measured raw, before any unwrapping; a NULL pointer has nothing to
    // measure or convert whatever size the firmware claims.
    if (options != nullptr && options_size != 0) (void)log_measured_event(options_address, options_size, 1);
    unwrap_load_option_descriptor(&options, &options_size);

    // Gives the formatter a valid, empty text when there are no options; the result is then "" and
    // *size is 1.
    static const uint16_t no_options[1] = {0};
    const uint16_t* text = no_options;
    uint64_t length = 0;
    if (options != nullptr && options_size != 0) {
        text = reinterpret_cast<const uint16_t*>(options);  // read unit by unit, unaligned
        // The size is in bytes, so an odd trailing byte is ignored.
        length = cmdline_length(options, options_size / 2);
    }

    void* buffer = nullptr;
    if (bs_allocate_pool(EfiLoaderData, length + 1, &buffer) != EFI_SUCCESS) return nullptr;
    auto* line = static_cast<char*>(buffer);
    // The precision makes the formatter stop where the count stopped, which is how a truncated
    // line gets cut. The count is at most 2047, so it fits an int.
    format_utf16(line, length + 1, "%.*ls", static_cast<int>(length), text);
    // The formatter drops a lone high surrogate whose replacement would end
    // exactly at the precision, so the line can be shorter than counted:
    // report what was written.
    *size = static_cast<int>(boot::strnlen(line, length) + 1);
    return line;
}

efi_status parse_stub_options(const char* line) {
    if (line == nullptr) return EFI_SUCCESS;
    const uint64_t length = boot::strnlen(line, stub_cmdline_max);
    void* buffer = nullptr;
    efi_status status = bs_allocate_pool(EfiLoaderData, length + 1, &buffer);
    if (status != EFI_SUCCESS) return status;
    // Parsing runs on a private copy, so the caller's line stays intact. The terminator is set by
    // hand because strnlen may have stopped before the line's own NUL.
    char* copy = static_cast<char*>(buffer);
    boot::memcpy(copy, line, length);
    copy[length] = 0;

    char* args = boot::skip_whitespace(copy);
    while (*args != 0) {
        char* name;
        char* value;
        args = boot::next_param(args, &name, &value);
        // A bare "--" ends the stub's options; words after it are not examined.
        if (value == nullptr && boot::strcmp(name, "--") == 0) break;

        if (boot::strcmp(name, "nokaslr") == 0) {
            stub_opt_nokaslr = 1;
        } else if (boot::strcmp(name, "quiet") == 0) {
            stub_log_level = stub_log_quiet;
        } else if (boot::strcmp(name, "noinitrd") == 0) {
            stub_opt_noinitrd = 1;
        } else if (boot::strcmp(name, "no5lvl") == 0) {
            stub_opt_no5lvl = 1;
        } else if (boot::strcmp(name, "mem_encrypt") == 0 && value != nullptr) {
            // Later options override earlier ones, so "mem_encrypt=on mem_encrypt=off" leaves -1.
            // A value with neither word changes nothing.
            if (boot::list_has_word(value, "on"))
                stub_opt_mem_encrypt = 1;
            else if (boot::list_has_word(value, "off"))
                stub_opt_mem_encrypt = -1;
        } else if (boot::strcmp(name, "efi") == 0 && value != nullptr) {
            // These two flags are set anew by each "efi=" option, so a later one without the word
            // clears them. The DMA flag and log level change only when their word is present, and
            // "no_disable_early_pci_dma" wins within one list because it is tested last.
            stub_opt_nochunk = boot::list_has_word(value, "nochunk");
            boot::stub_opt_nosoftreserve = boot::list_has_word(value, "nosoftreserve");
            if (boot::list_has_word(value, "disable_early_pci_dma")) stub_opt_disable_early_pci_dma = 1;
            if (boot::list_has_word(value, "no_disable_early_pci_dma")) stub_opt_disable_early_pci_dma = 0;
            if (boot::list_has_word(value, "debug")) stub_log_level = stub_log_debug;
        } else if (boot::strcmp(name, "video") == 0 && value != nullptr) {
            if (boot::strncmp(value, "efifb:", 6) == 0) parse_video_options(value + 6);
        }
    }
    bs_free_pool(copy);
    return EFI_SUCCESS;
}

}  // namespace efi
