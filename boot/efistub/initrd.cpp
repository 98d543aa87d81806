/*
 * Finds the initial RAM disk, puts it in pages and hands its place to the kernel as a
 * configuration table. load_initial_ramdisk asks a LoadFile2 provider first and turns to the files
 * named in the load options only when the firmware knows no such provider. On that second route
 * each name passes through volume lookup, open, size query, buffer growth and chunked read, and
 * the files end up back to back in one buffer. The small wrappers at the top hide whether the
 * firmware is 64-bit or 32-bit. Handles and addresses are plain integers, with 0 for none, and the
 * failure paths rely on that to know what to give back.
 */
#include "efistub/initrd.h"

#include "decompressor/lib/string.h"
#include "efistub/cmdline.h"
#include "efistub/firmware.h"
#include "efistub/measure.h"
#include "efistub/protocol_call.h"
#include "efistub/services.h"
#include "efistub/words.h"

namespace efi {

using namespace words;

// Firmware finds the provider by comparing this path byte for byte, so the node lengths and the
// end node must be exact.
constinit const initrd_device_path initrd_media_device_path = {
    {{EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, sizeof(efi_vendor_dev_path)}, MOVRA_EFI_INITRD_MEDIA_GUID},
    {EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, sizeof(efi_generic_dev_path)},
};

// Stays 0 until the protocol has been located; a failed lookup puts the 0 back, so the next file
// name tries again.
constinit uint64_t devpath_from_text = 0;

namespace {

constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;

// EFI_FILE_PROTOCOL members after its UINT64 Revision.
constexpr uint64_t FILE_MEMBERS = 8;
constexpr unsigned FILE_OPEN = 0;
constexpr unsigned FILE_CLOSE = 1;
constexpr unsigned FILE_READ = 3;
constexpr unsigned FILE_GET_INFO = 7;
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: OpenVolume after its UINT64 Revision.
constexpr uint64_t SFS_OPEN_VOLUME = 8;
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: ConvertTextToDeviceNode, ...ToDevicePath.
constexpr unsigned CONVERT_TEXT_TO_DEVICE_PATH = 1;

// --- Firmware calls of this step ---------------------------------------------

efi_status load_file(uint64_t protocol, uint64_t device_path, uint64_t* size, uint64_t buffer) {
    // This protocol has no Revision field, so its function is slot 0 at offset 0. The zero after
    // the path is BootPolicy, which LoadFile2 requires to be false.
    const uint64_t fn = protocol::member(protocol, 0, 0);
    if (firmware_native()) return protocol::call_native(fn, protocol, device_path, uint8_t{0}, size, buffer);
    // 32-bit firmware writes only the low four bytes of the size, so the upper half must not keep
    // stale bits. The other wrappers do the same for their outputs.
    protocol::clear_high(size);
    return protocol::call32(fn, lo(protocol), lo(device_path), 0, word(size), lo(buffer));
}

uint64_t convert_text_to_device_path(const char16* text) {
    const uint64_t fn = protocol::member(devpath_from_text, 0, CONVERT_TEXT_TO_DEVICE_PATH);
    if (firmware_native()) {
        using convert_fn = uint64_t(EFIAPI*)(const char16*);
        // The result is a pointer and not a status, so this call has a function type of its own
        // instead of going through call_native.
        return reinterpret_cast<convert_fn>(static_cast<uintptr_t>(fn))(text);
    }
    return efi_thunk32(lo(fn), word(text), 0, 0, 0, 0, 0, 0, 0);
}

efi_status open_volume(uint64_t file_system, uint64_t* root) {
    const uint64_t fn = protocol::member(file_system, SFS_OPEN_VOLUME, 0);
    if (firmware_native()) return protocol::call_native(fn, file_system, root);
    protocol::clear_high(root);
    return protocol::call32(fn, lo(file_system), word(root));
}

efi_status file_open(uint64_t directory, uint64_t* file, const char16* name) {
    const uint64_t fn = protocol::member(directory, FILE_MEMBERS, FILE_OPEN);
    if (firmware_native()) return protocol::call_native(fn, directory, file, name, EFI_FILE_MODE_READ, uint64_t{0});
    protocol::clear_high(file);
    // The open mode and the attributes are 64-bit arguments, and each takes two 32-bit stack slots
    // with the low half first; the attributes are the two zeros.
    return protocol::call32(fn, lo(directory), word(file), word(name), lo(EFI_FILE_MODE_READ), hi(EFI_FILE_MODE_READ),
                            0, 0);
}

void file_close(uint64_t file) {
    const uint64_t fn = protocol::member(file, FILE_MEMBERS, FILE_CLOSE);
    if (firmware_native())
        (void)protocol::call_native(fn, file);
    else
        (void)protocol::call32(fn, lo(file));
}

efi_status file_read(uint64_t file, uint64_t* size, uint64_t buffer) {
    const uint64_t fn = protocol::member(file, FILE_MEMBERS, FILE_READ);
    if (firmware_native()) return protocol::call_native(fn, file, size, buffer);
    protocol::clear_high(size);
    return protocol::call32(fn, lo(file), word(size), lo(buffer));
}

efi_status file_get_info(uint64_t file, efi_file_info_record* info) {
    // On input this is the room in the record, which fits a name of up to 255 units and its NUL.
    uint64_t size = sizeof(*info);
    const uint64_t fn = protocol::member(file, FILE_MEMBERS, FILE_GET_INFO);
    if (firmware_native()) return protocol::call_native(fn, file, &FILE_INFO_ID, &size, addr(info));
    return protocol::call32(fn, lo(file), word(&FILE_INFO_ID), word(&size), word(info));
}

uint64_t image_device_handle(uint64_t loaded_image) {
    if (firmware_native()) return at<const efi_loaded_image_64_t>(loaded_image)->DeviceHandle;
    return at<const efi_loaded_image_32_t>(loaded_image)->DeviceHandle;
}

// --- The file route ------------------------------------------------------------

bool is_separator(char16 u) { return u == '/' || u == '\\'; }

// What one file of the list has open.
struct open_files {
    uint64_t volume = 0;
    uint64_t file = 0;
    void close() {
        // The file goes before the volume it was opened from. Clearing both handles afterwards
        // makes a second close harmless, as the error path may run after a normal close.
        if (file != 0) file_close(file);
        if (volume != 0) file_close(volume);
        file = volume = 0;
    }
};

// The volume that holds `name`: a device path the firmware can read from
// the text, else the image's own device. May replace the name by the path
// the device path leaves.
efi_status open_volume_for(uint64_t loaded_image, char16* name, uint64_t* volume) {
    // The status also picks the route: EFI_UNSUPPORTED and EFI_NOT_FOUND lead on to the image's
    // own device below, while any other value is final.
    efi_status status = EFI_SUCCESS;
    if (devpath_from_text == 0 &&
        bs_locate_protocol(&DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, 0, &devpath_from_text) != EFI_SUCCESS) {
        devpath_from_text = 0;
        status = EFI_UNSUPPORTED;
    }
    uint64_t file_system = 0;
    if (status == EFI_SUCCESS) {
        // The converted path is pool memory of the caller's.
        const uint64_t converted = convert_text_to_device_path(name);
        // Locating the device moves this copy on to the part of the path that did not match. The
        // start is kept in converted, because that is the address the pool must get back.
        uint64_t path = converted;
        uint64_t device = 0;
        if (bs_locate_device_path(&SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &device) != EFI_SUCCESS ||
            bs_handle_protocol(device, &SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system) != EFI_SUCCESS) {
            status = EFI_NOT_FOUND;
        } else {
            // The node is copied out because device path nodes need not be aligned. What is left
            // after the file system's device must be a file path node, or there is no name to
            // open.
            efi_generic_dev_path node;
            boot::memcpy(&node, at<const void>(path), sizeof(node));
            if (node.type != EFI_DEV_MEDIA || node.sub_type != EFI_DEV_MEDIA_FILE) {
                stub_printk(STUB_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", node.type,
                            node.sub_type);
                status = EFI_LOAD_ERROR;
            } else {
                // The node length counts its 4-byte header: a length of 30 gives (30 - 4) / 2 = 13
                // units. A length below the header gives 0 instead of wrapping, and the cap of 255
                // keeps the NUL written below inside the 256-unit name.
                uint64_t units = node.length < sizeof(node) ? 0 : (node.length - sizeof(node)) / 2;
                if (units > initrd_name_units - 1) units = initrd_name_units - 1;
                boot::memcpy(name, at<const void>(path + sizeof(node)), units * 2);
                name[units] = 0;
                status = open_volume(file_system, volume);
                if (status != EFI_SUCCESS) stub_printk(STUB_ERR "ERROR: Failed to open volume\n");
            }
        }
        // Freed only now, since path points into this memory and the name was copied from it.
        if (converted != 0) (void)bs_free_pool(at<void>(converted));
    }
    if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) return status;

    // On this route the name is normally still the text from the command line, taken relative to
    // the root of the volume the image was loaded from.
    status = bs_handle_protocol(image_device_handle(loaded_image), &SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
    if (status != EFI_SUCCESS) {
        stub_printk(STUB_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = open_volume(file_system, volume);
    if (status != EFI_SUCCESS) stub_printk(STUB_ERR "ERROR: Failed to open volume\n");
    return status;
}

// The buffer of the files so far.
struct file_buffer {
    uint64_t address = 0;
    uint64_t allocated = 0;  // the size it was allocated for
    // Bytes filled so far, which is also the offset at which the next file starts. It can pass
    // allocated while staying within the same last page.
    uint64_t total = 0;
    void release() {
        release_pages(allocated, address);
        address = allocated = total = 0;
    }
};

// Room for `more` bytes after the total: a new buffer when the page count
// grows, the old contents copied over.
efi_status grow(file_buffer& buffer, uint64_t more, uint64_t soft_limit, uint64_t hard_limit) {
    const uint64_t total = buffer.total + more;
    // The first test catches a sum that wrapped; the second catches one so large that rounding it
    // up to a page would wrap.
    if (total < buffer.total || total > ~PAGE_MASK) return EFI_OUT_OF_RESOURCES;
    // With 4096-byte pages, 5000 bytes in use and 1000 more both round to 8192, so the buffer
    // stays. With 4000 more the total of 9000 rounds to 12288 and a new buffer is needed. An empty
    // first file needs no pages, so the address stays 0.
    if (((total + PAGE_MASK) & ~PAGE_MASK) <= ((buffer.total + PAGE_MASK) & ~PAGE_MASK)) return EFI_SUCCESS;
    uint64_t address = 0;
    efi_status status;
    // The soft limit is a preference, tried first only when it is the tighter of the two; the hard
    // limit is the one that must hold.
    if (soft_limit < hard_limit) {
        status = allocate_pages_below(total, &address, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES) status = allocate_pages_below(total, &address, hard_limit);
    } else {
        status = allocate_pages_below(total, &address, hard_limit);
    }
    if (status != EFI_SUCCESS) return status;
    // Old and new buffer exist side by side until the copy is done. If the allocation fails, the
    // old buffer is still intact and its owner releases it.
    if (buffer.address != 0) {
        boot::memcpy(at<void>(address), at<const void>(buffer.address), buffer.total);
        release_pages(buffer.allocated, buffer.address);
    }
    buffer.address = address;
    buffer.allocated = total;
    return EFI_SUCCESS;
}

// Reads the whole file to the buffer after its total. A read that brings
// nothing before the end, or more than asked for, is a read failure.
efi_status read_file(uint64_t file, uint64_t file_size, uint64_t destination) {
    // A file of 0x280000 bytes is read as 0x100000, 0x100000 and 0x80000. With chunking off, the
    // limit is so high that the first request covers the whole file.
    const uint64_t chunk = stub_opt_nochunk != 0 ? ~0ull : initrd_read_chunk;
    for (uint64_t done = 0; done < file_size;) {
        const uint64_t request = file_size - done < chunk ? file_size - done : chunk;
        uint64_t count = request;
        const efi_status status = file_read(file, &count, destination + done);
        if (status != EFI_SUCCESS) return status;
        // A count of 0 would repeat this loop forever, and one above the request would push done
        // past the file size.
        if (count == 0 || count > request) return EFI_LOAD_ERROR;
        done += count;
    }
    return EFI_SUCCESS;
}

}  // namespace

efi_status load_files_from_cmdline_option(uint64_t loaded_image, const char16* option, uint64_t option_bytes,
                                          uint64_t soft_limit, uint64_t hard_limit, uint64_t* address, uint64_t* size) {
    const uint8_t* raw;
    uint32_t raw_size;
    if (firmware_native()) {
        raw = at<const uint8_t>(at<const efi_loaded_image_64_t>(loaded_image)->LoadOptions);
        raw_size = at<const efi_loaded_image_64_t>(loaded_image)->LoadOptionsSize;
    } else {
        raw = at<const uint8_t>(at<const efi_loaded_image_32_t>(loaded_image)->LoadOptions);
        raw_size = at<const efi_loaded_image_32_t>(loaded_image)->LoadOptionsSize;
    }
    // Both the pointer and the size are passed by address and may change here, so the unit count
    // is taken only afterwards.
    unwrap_load_option_descriptor(&raw, &raw_size);
    const uint8_t* options = raw;  // UTF-16 units, read bytewise (may be unaligned)
    // Missing options count as 0 units, so the loop below ends at once and the result is
    // EFI_NOT_READY.
    uint64_t remaining = raw == nullptr ? 0 : raw_size / 2;
    const uint64_t option_units = option_bytes / 2;
    auto unit = [&](uint64_t i) {
        char16 u;
        boot::memcpy(&u, options + 2 * i, 2);
        return u;
    };

    file_buffer buffer;
    open_files open;
    efi_status status = EFI_SUCCESS;
    for (;;) {
        // The next occurrence of the option with at least one unit after it.
        uint64_t i = option_units;
        while (i < remaining && boot::mem_differ(options + 2 * (i - option_units), option, option_bytes & ~1ull) != 0)
            ++i;
        if (i >= remaining) break;

        efi_file_info_record info;
        // The name is built inside the info record, which saves a second 512-byte buffer on the
        // stack but ties the order of the calls below.
        char16* name = info.file_name;
        while (i < remaining && is_separator(unit(i))) ++i;
        uint64_t n = 0;
        // Leading separators have been skipped. The unit that ends the name is consumed too, and a
        // name longer than 255 units is cut there, with the search for the next option going on
        // after the cut.
        while (i < remaining && n < initrd_name_units - 1) {
            const char16 u = unit(i++);
            if (u == 0 || u == ' ' || u == '\n') break;
            name[n++] = u;
        }
        name[n] = 0;
        options += 2 * i;
        remaining -= i;

        status = open_volume_for(loaded_image, name, &open.volume);
        if (status != EFI_SUCCESS) {
            // A failed call may have left something in the handle, and close() must not act on it.
            open.volume = 0;
            break;
        }
        // EFI file names separate directories with backslashes. This comes after the volume
        // lookup, so that the text conversion sees the name as it was typed.
        for (char16* p = name; *p != 0; ++p)
            if (*p == '/') *p = '\\';
        status = file_open(open.volume, &open.file, name);
        if (status != EFI_SUCCESS) {
            open.file = 0;
            stub_printk(STUB_ERR "ERROR: Failed to open file: %ls\n", reinterpret_cast<const wchar_t*>(name));
            break;
        }
        // This overwrites the name, which is why the file has to be open, and any message with its
        // name printed, before this point.
        status = file_get_info(open.file, &info);
        if (status != EFI_SUCCESS) {
            stub_printk(STUB_ERR "ERROR: Failed to get file info\n");
            break;
        }
        const uint64_t file_size = info.file_size;
        status = grow(buffer, file_size, soft_limit, hard_limit);
        if (status != EFI_SUCCESS) {
            stub_printk(STUB_ERR "ERROR: Failed to allocate memory for files\n");
            break;
        }
        status = read_file(open.file, file_size, buffer.address + buffer.total);
        if (status != EFI_SUCCESS) {
            stub_printk(STUB_ERR "ERROR: Failed to read file\n");
            break;
        }
        open.close();
        // Counted only once the whole file is in, so the next file starts right behind it without
        // padding.
        buffer.total += file_size;
    }
    // One failing file discards those already read; the caller gets every named file or none.
    if (status != EFI_SUCCESS) {
        open.close();
        buffer.release();
        return status;
    }
    *address = buffer.address;
    *size = buffer.total;
    // Files that are all empty count as nothing found, like options without any match; no pages
    // were taken in either case.
    return buffer.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

namespace {

// Hands the status back so that a caller can print and return in one statement.
[[nodiscard]] efi_status initrd_failed(efi_status status) {
    stub_printk(STUB_ERR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
    return status;
}

constexpr char16 INITRD_OPTION[] = {'i', 'n', 'i', 't', 'r', 'd', '=', 0};

}  // namespace

efi_status load_initial_ramdisk(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                                const movra_efi_initrd** initrd) {
    if (stub_opt_noinitrd != 0) return EFI_SUCCESS;

    uint64_t base = 0;
    uint64_t size = 0;
    uint64_t pages_size = 0;  // of the pages holding it: the provider's load may report less
    // The lookup advances this to the end node, and that remainder is what the provider's load
    // function receives.
    uint64_t path = addr(&initrd_media_device_path);
    uint64_t provider = 0;
    uint64_t load_file2 = 0;
    efi_status status = bs_locate_device_path(&LOAD_FILE2_PROTOCOL_GUID, &path, &provider);
    if (status == EFI_SUCCESS) status = bs_handle_protocol(provider, &LOAD_FILE2_PROTOCOL_GUID, &load_file2);
    if (status == EFI_SUCCESS) {
        // A call without a buffer is the way to ask for the size: EFI_BUFFER_TOO_SMALL is the
        // expected answer, and any other one means the provider did not report a size.
        if (load_file(load_file2, path, &size, 0) != EFI_BUFFER_TOO_SMALL) return initrd_failed(EFI_LOAD_ERROR);
        // An empty initrd takes no pages and no second load: what firmware
        // answers to a request for 0 pages is not defined.
        status = size == 0 ? EFI_SUCCESS : allocate_pages_below(size, &base, hard_limit);
        // A provider's initrd that finds no room fails the load: the file
        // route would boot without it (EFI_NOT_FOUND is also the firmware's
        // answer for no pages below the limit).
        if (status != EFI_SUCCESS) return initrd_failed(status);
        // The initrd is what the load reports, which must fit in the pages.
        uint64_t loaded = size;
        if (size != 0 && (load_file(load_file2, path, &loaded, base) != EFI_SUCCESS || loaded > size)) {
            release_pages(size, base);
            return initrd_failed(EFI_LOAD_ERROR);
        }
        pages_size = size;
        size = loaded;
        if (size == 0 && pages_size != 0) {  // nothing came: as an empty initrd
            release_pages(pages_size, base);
            base = pages_size = 0;
        }
        stub_printk(STUB_INFO "Loaded initrd from MOVRA_EFI_INITRD_MEDIA_GUID device path\n");
        // Only the bytes that were loaded are measured, and a failed measurement does not stop the
        // boot.
        if (size != 0 && log_measured_event(base, size, measure_event_initrd) == EFI_SUCCESS)
            stub_printk(STUB_INFO "Measured initrd data into PCR 9\n");
    }
    if (status != EFI_SUCCESS) {
        // Only the absence of a provider opens the file route; any other lookup error fails the
        // load.
        if (status != EFI_NOT_FOUND) return initrd_failed(status);
        if (loaded_image == 0) return EFI_SUCCESS;
        status = load_files_from_cmdline_option(loaded_image, INITRD_OPTION, sizeof(INITRD_OPTION) - sizeof(char16),
                                                soft_limit, hard_limit, &base, &size);
        // No usable file system protocol or no named file is an ordinary boot without an initrd.
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
        if (status != EFI_SUCCESS) return initrd_failed(status);
        stub_printk(STUB_INFO "Loaded initrd from command line option\n");
        // The buffer may have been allocated for fewer bytes than this, but both sizes round to
        // the same number of pages.
        pages_size = size;
    }

    void* block = nullptr;
    // The firmware table keeps a pointer to this record and not a copy, so it has to be pool
    // memory that outlives this function.
    status = bs_allocate_pool(EfiLoaderData, sizeof(movra_efi_initrd), &block);
    if (status != EFI_SUCCESS) {
        release_pages(pages_size, base);
        return initrd_failed(status);
    }
    auto* record = static_cast<movra_efi_initrd*>(block);
    // An empty initrd from a provider is published as well, with base and size both 0.
    record->base = base;
    record->size = size;
    status = bs_install_configuration_table(&MOVRA_EFI_INITRD_MEDIA_GUID, addr(record));
    if (status != EFI_SUCCESS) {
        (void)bs_free_pool(record);
        release_pages(pages_size, base);
        return initrd_failed(status);
    }
    *initrd = record;
    return EFI_SUCCESS;
}

}  // namespace efi
