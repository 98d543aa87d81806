// A UEFI application that starts kernel-image the way a handover loader
// does: it reads \kernel-image from its own volume, places the
// protected-mode part, builds its own boot_params and jumps to the 64-bit
// handover entry (protected-mode start + handover_offset + 0x200) with
// RDI = image handle, RSI = system table, RDX = boot_params.
//
// The command line is the application's load options without their first
// word (the Shell passes the invocation itself first), or kFixedCmdline
// when nothing else is given. Leading arguments of the application's own:
//   fragment=N   before the jump, allocate 2N single pages of alternating
//                types (EfiLoaderData, EfiUnusableMemory) so that the
//                memory map holds many descriptors that cannot merge;
//   stale_key=N  wrap ExitBootServices so that its first N calls see a
//                stale map key: the wrapper allocates a page (the map
//                changes) and then passes the caller's key on to the
//                firmware, which refuses it.
// Progress and errors are printed on ConOut as "HANDOVER key=value" lines.
#include <stddef.h>
#include <stdint.h>

#include "app_runtime.h"
#include "boot/boot_params.h"
#include "efi/guids.h"
#include "efi/protocols.h"
#include "efi/tables.h"
#include "file_protocols.h"

using namespace efi;
using uefiapp::efi_file_protocol_64_t;
using uefiapp::efi_simple_file_system_protocol_64_t;

namespace {

constexpr char kFixedCmdline[] = "handover-app-default";
constexpr uint8_t kTypeOfLoader = 0xff;      // boot protocol: undefined loader
constexpr uint32_t kHdrSMagic = 0x53726448;  // "HdrS"
constexpr uint16_t kXlfEfiHandover64 = 0x08;
constexpr uint64_t kBelow4G = 0xffffffffull;

efi_system_table_64_t* st;
efi_boot_services_64_t* bs;

// --- console ----------------------------------------------------------------

void out16(const char16* s) {
    auto* con = reinterpret_cast<efi_simple_text_output_protocol_64_t*>(st->ConOut);
    con->OutputString(con, s);
}

}  // namespace

namespace uefiapp {
const char line_tag[] = "HANDOVER";
void out(const char* s) { ascii_out(s, out16); }
}  // namespace uefiapp

namespace {

using uefiapp::out;
using uefiapp::out_hex;
using uefiapp::read_le;

void fact(const char* key, uint64_t value) { uefiapp::fact("", key, value); }

efi_status fail(const char* what, efi_status status) {
    uefiapp::error_line(what, status);
    return status ? status : EFI_LOAD_ERROR;
}

// --- memory -----------------------------------------------------------------

efi_status allocate(uint64_t size, uint64_t max_address, uint64_t* address, uint32_t type = EfiLoaderData) {
    uint64_t addr = max_address;
    efi_status s = bs->AllocatePages(max_address == ~0ull ? AllocateAnyPages : AllocateMaxAddress, type,
                                     (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE, &addr);
    if (s == EFI_SUCCESS) *address = addr;
    return s;
}

// --- kernel-image from the application's own volume -------------------------

efi_status read_kernel_image(void* image_handle, uint8_t** data, uint64_t* size) {
    void* li_ptr = nullptr;
    efi_status s = bs->HandleProtocol(image_handle, &LOADED_IMAGE_PROTOCOL_GUID, &li_ptr);
    if (s != EFI_SUCCESS) return fail("loaded_image", s);
    auto* li = static_cast<efi_loaded_image_64_t*>(li_ptr);
    void* fs_ptr = nullptr;
    s = bs->HandleProtocol(reinterpret_cast<void*>(li->DeviceHandle), &uefiapp::SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                           &fs_ptr);
    if (s != EFI_SUCCESS) return fail("simple_file_system", s);
    auto* fs = static_cast<efi_simple_file_system_protocol_64_t*>(fs_ptr);
    efi_file_protocol_64_t* root = nullptr;
    s = fs->OpenVolume(fs, &root);
    if (s != EFI_SUCCESS) return fail("open_volume", s);
    static const char16_t name[] = u"\\kernel-image";
    efi_file_protocol_64_t* file = nullptr;
    s = root->Open(root, &file, reinterpret_cast<const char16*>(name), uefiapp::EFI_FILE_MODE_READ, 0);
    root->Close(root);
    if (s != EFI_SUCCESS) return fail("open_kernel_image", s);
    uint64_t len = 0;
    s = file->SetPosition(file, ~0ull);  // to the end: the position is the size
    if (s == EFI_SUCCESS) s = file->GetPosition(file, &len);
    if (s == EFI_SUCCESS) s = file->SetPosition(file, 0);
    if (s != EFI_SUCCESS) {
        file->Close(file);
        return fail("kernel_image_size", s);
    }
    uint64_t buf = 0;
    s = allocate(len, ~0ull, &buf);
    if (s != EFI_SUCCESS) {
        file->Close(file);
        return fail("allocate_file_buffer", s);
    }
    uint64_t done = 0;
    while (done < len && s == EFI_SUCCESS) {
        uint64_t chunk = len - done;
        s = file->Read(file, &chunk, reinterpret_cast<uint8_t*>(buf) + done);
        if (s == EFI_SUCCESS && chunk == 0) s = EFI_LOAD_ERROR;  // shorter than its size
        done += chunk;
    }
    file->Close(file);
    if (s != EFI_SUCCESS) return fail("read_kernel_image", s);
    *data = reinterpret_cast<uint8_t*>(buf);
    *size = len;
    fact("file_size", len);
    return EFI_SUCCESS;
}

// --- command line -----------------------------------------------------------

efi_loaded_image_64_t* loaded_image_of(void* image_handle) {
    void* li = nullptr;
    if (bs->HandleProtocol(image_handle, &LOADED_IMAGE_PROTOCOL_GUID, &li) != EFI_SUCCESS) return nullptr;
    return static_cast<efi_loaded_image_64_t*>(li);
}

// The load options as they came, non-ASCII units shown as '?'.
void report_load_options(void* image_handle) {
    efi_loaded_image_64_t* li = loaded_image_of(image_handle);
    if (!li || !li->LoadOptions) return;
    const auto* opt = reinterpret_cast<const char16*>(li->LoadOptions);
    out("HANDOVER load_options=");
    for (uint64_t k = 0; k < li->LoadOptionsSize / 2 && opt[k]; ++k) {
        char c[2] = {opt[k] >= 0x20 && opt[k] < 0x7f ? static_cast<char>(opt[k]) : '?', 0};
        out(c);
    }
    out("\n");
}

struct app_options {
    uint64_t fragment;
    uint64_t stale_key;
};

// Reads "WORDN " at opt[*i] into *value when the text there starts with word.
bool app_option(const char16* opt, uint64_t units, uint64_t* i, const char* word, uint64_t* value) {
    uint64_t w = 0;
    while (word[w] && *i + w < units && opt[*i + w] == static_cast<uint8_t>(word[w])) ++w;
    if (word[w]) return false;
    uint64_t k = *i + w;
    for (*value = 0; k < units && opt[k] >= '0' && opt[k] <= '9' && *value < 100000; ++k)
        *value = *value * 10 + (opt[k] - '0');
    while (k < units && opt[k] == ' ') ++k;
    *i = k;
    return true;
}

// Load options as ASCII without the first word (and without the
// application's own leading options, which go to *options); empty when
// they are not printable UTF-16 text.
uint64_t cmdline_from_load_options(void* image_handle, char* out_line, uint64_t room, app_options* options) {
    efi_loaded_image_64_t* li = loaded_image_of(image_handle);
    if (!li) return 0;
    const auto* opt = reinterpret_cast<const char16*>(li->LoadOptions);
    uint64_t units = li->LoadOptionsSize / 2;
    if (!opt) return 0;
    uint64_t i = 0;
    while (i < units && opt[i] == ' ') ++i;
    while (i < units && opt[i] && opt[i] != ' ') ++i;  // the program's own name
    while (i < units && opt[i] == ' ') ++i;
    while (app_option(opt, units, &i, "fragment=", &options->fragment) ||
           app_option(opt, units, &i, "stale_key=", &options->stale_key)) {}
    uint64_t n = 0;
    for (; i < units && opt[i]; ++i) {
        if (opt[i] < 0x20 || opt[i] > 0x7e) return 0;
        if (n + 1 >= room) break;
        out_line[n++] = static_cast<char>(opt[i]);
    }
    while (n && out_line[n - 1] == ' ') --n;
    out_line[n] = 0;
    return n;
}

// --- a fragmented memory map -----------------------------------------------

efi_status fragment_memory(uint64_t pairs) {
    for (uint64_t i = 0; i < 2 * pairs; ++i) {
        uint64_t addr = 0;
        efi_status s = allocate(EFI_PAGE_SIZE, ~0ull, &addr, i % 2 ? EfiUnusableMemory : EfiLoaderData);
        if (s != EFI_SUCCESS) return fail("fragment_allocation", s);
    }
    uint64_t size = 0, key = 0, desc_size = 0;
    uint32_t version = 0;
    efi_status s = bs->GetMemoryMap(&size, nullptr, &key, &desc_size, &version);
    if (s == EFI_BUFFER_TOO_SMALL && desc_size) fact("memory_map_descriptors", size / desc_size);
    return EFI_SUCCESS;
}

// --- a stale map key -----------------------------------------------------------

using exit_boot_services_fn = efi_status(EFIAPI*)(void* image_handle, uint64_t map_key);
exit_boot_services_fn firmware_exit_boot_services;
uint64_t stale_calls_left;
uint64_t exit_boot_services_calls;

efi_status EFIAPI stale_key_exit_boot_services(void* image_handle, uint64_t map_key) {
    ++exit_boot_services_calls;
    if (stale_calls_left) {
        --stale_calls_left;
        fact("stale_key_call", exit_boot_services_calls);
        uint64_t page = 0;
        if (allocate(EFI_PAGE_SIZE, ~0ull, &page) != EFI_SUCCESS) out("HANDOVER error=stale_key_page\n");
    }
    return firmware_exit_boot_services(image_handle, map_key);
}

void wrap_exit_boot_services(uint64_t stale_calls) {
    stale_calls_left = stale_calls;
    firmware_exit_boot_services = bs->ExitBootServices;
    bs->ExitBootServices = stale_key_exit_boot_services;
}

// --- the hand-over ----------------------------------------------------------

using handover_fn = void(__attribute__((sysv_abi)) *)(void* image_handle, void* system_table, boot::boot_params* bp);

efi_status run(void* image_handle) {
    report_load_options(image_handle);
    uint8_t* file = nullptr;
    uint64_t file_size = 0;
    efi_status s = read_kernel_image(image_handle, &file, &file_size);
    if (s != EFI_SUCCESS) return s;

    if (file_size < 0x1000 || read_le<uint32_t>(file + 0x202) != kHdrSMagic)
        return fail("no_setup_header", EFI_LOAD_ERROR);
    boot::setup_header hdr;
    __builtin_memcpy(&hdr, file + 0x1f1, sizeof hdr);
    if (hdr.version < 0x20b || !(hdr.xloadflags & kXlfEfiHandover64) || !hdr.handover_offset)
        return fail("no_64bit_handover_entry", EFI_UNSUPPORTED);

    uint64_t pm_offset = (static_cast<uint64_t>(hdr.setup_sects ? hdr.setup_sects : 4) + 1) * 512;
    uint64_t pm_file_size = static_cast<uint64_t>(hdr.syssize) * 16;
    if (pm_offset + pm_file_size > file_size) return fail("syssize_beyond_file", EFI_LOAD_ERROR);
    // The part's memory size: the PE image's, less the real-mode part.
    uint64_t pe = read_le<uint32_t>(file + 0x3c);  // PE header; SizeOfImage at +24+56
    uint64_t image_size = pe + 0x80 <= file_size ? read_le<uint32_t>(file + pe + 24 + 56) : 0;
    uint64_t pm_mem_size = image_size > pm_offset ? image_size - pm_offset : 0;
    if (pm_mem_size < pm_file_size) pm_mem_size = pm_file_size;
    if (hdr.handover_offset + 0x200ull >= pm_file_size) return fail("handover_offset_beyond_image", EFI_LOAD_ERROR);

    uint64_t align = hdr.kernel_alignment ? hdr.kernel_alignment : 0x200000;
    if (align & (align - 1)) return fail("bad_kernel_alignment", EFI_LOAD_ERROR);
    uint64_t area = 0;
    s = allocate(pm_mem_size + align, kBelow4G, &area, EfiLoaderCode);  // runs in place
    if (s != EFI_SUCCESS) return fail("allocate_protected_mode_part", s);
    uint64_t pm = (area + align - 1) & ~(align - 1);
    __builtin_memcpy(reinterpret_cast<void*>(pm), file + pm_offset, pm_file_size);
    __builtin_memset(reinterpret_cast<uint8_t*>(pm) + pm_file_size, 0, pm_mem_size - pm_file_size);

    uint64_t bp_addr = 0;
    s = allocate(sizeof(boot::boot_params), kBelow4G, &bp_addr);
    if (s != EFI_SUCCESS) return fail("allocate_boot_params", s);
    auto* bp = reinterpret_cast<boot::boot_params*>(bp_addr);
    __builtin_memset(bp, 0, sizeof *bp);
    bp->hdr = hdr;
    bp->hdr.type_of_loader = kTypeOfLoader;
    bp->hdr.code32_start = static_cast<uint32_t>(pm);
    bp->hdr.ramdisk_image = 0;
    bp->hdr.ramdisk_size = 0;
    bp->hdr.setup_data = 0;

    uint64_t cmd_room = hdr.cmdline_size ? static_cast<uint64_t>(hdr.cmdline_size) + 1 : 256;
    uint64_t cmd_addr = 0;
    s = allocate(cmd_room, kBelow4G, &cmd_addr);
    if (s != EFI_SUCCESS) return fail("allocate_cmdline", s);
    char* cmd = reinterpret_cast<char*>(cmd_addr);
    app_options options = {};
    if (!cmdline_from_load_options(image_handle, cmd, cmd_room, &options))
        __builtin_memcpy(cmd, kFixedCmdline, sizeof kFixedCmdline);
    bp->hdr.cmd_line_ptr = static_cast<uint32_t>(cmd_addr);
    bp->ext_cmd_line_ptr = static_cast<uint32_t>(cmd_addr >> 32);

    uint64_t entry = pm + hdr.handover_offset + 0x200;
    fact("protected_mode_start", pm);
    fact("entry", entry);
    fact("boot_params", bp_addr);
    fact("system_table", reinterpret_cast<uint64_t>(st));
    out("HANDOVER cmdline=");
    out(cmd);
    out("\n");
    if (options.fragment && fragment_memory(options.fragment) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    if (options.stale_key) wrap_exit_boot_services(options.stale_key);
    reinterpret_cast<handover_fn>(entry)(image_handle, st, bp);
    return fail("handover_entry_returned", EFI_LOAD_ERROR);
}

}  // namespace

extern "C" efi_status EFIAPI efi_main(void* image_handle, efi_system_table_64_t* system_table) {
    st = system_table;
    bs = reinterpret_cast<efi_boot_services_64_t*>(system_table->BootServices);
    return run(image_handle);
}
