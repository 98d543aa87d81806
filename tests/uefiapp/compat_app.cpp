// An IA-32 UEFI application that starts kernel-image the way 32-bit
// firmware starts a PE image through its ".compat" record: it reads
// \kernel-image from its own volume, lays out its PE sections in
// loader-code pages, finds the 32-bit entry the record names and calls it
// (cdecl: image handle, system table; result in EAX) with its own image
// handle, so the image's load options are the application's.
//
// Arguments after the program's name (the rest goes to the image as part
// of the load options):
//   badsig    hand the entry a copy of the system table with a wrong
//             signature
//   faultopt  point the load options at the last bytes below 4 GiB, so
//             that the image's read of them runs past its 4 GiB map
//   paging    switch to page tables of the application's own (PAE, 2 MiB
//             pages mapping the whole 4 GiB onto itself) before the call, and wrap
//             AllocatePages to report the CR0, CR3, CR4, EFER and interrupt
//             flag each call from the image runs with: "COMPAT inside.KEY="
//             for the first call, "COMPAT inside.differed=N" for each call
//             whose state is not the application's
//
// Around the call it reports CR0, CR3, CR4, EFLAGS, EFER, GDTR and IDTR as
// "COMPAT before.KEY=" and "COMPAT after.KEY=" lines, the entry's status,
// and then shows that the firmware still works: a timer event waited for,
// a page allocated and freed ("COMPAT firmware=alive").
#include <stddef.h>
#include <stdint.h>

#include "app_runtime.h"
#include "efi/types.h"

using efi::char16;

namespace {

// --- the 32-bit firmware interfaces used here (UEFI, IA-32 layouts) ---------

using status32 = uint32_t;
constexpr status32 kSuccess = 0;
constexpr status32 kLoadError = 0x80000001;
constexpr status32 kBufferTooSmall = 0x80000005;
constexpr uint64_t kSystemTableSignature = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint32_t kAllocateAnyPages = 0;
constexpr uint32_t kLoaderCode = 1;
constexpr uint32_t kLoaderData = 2;
constexpr uint32_t kEvtTimer = 0x80000000;
constexpr uint32_t kTplCallback = 8;
constexpr uint32_t kTimerRelative = 2;
constexpr uint64_t kPage = 4096;

struct text_output32 {
    uint32_t Reset;
    status32 (*OutputString)(text_output32* self, const char16* text);
};

struct boot_services32 {
    efi::efi_table_hdr_t Hdr;
    uint32_t RaiseTPL, RestoreTPL;
    status32 (*AllocatePages)(uint32_t type, uint32_t memory_type, uint32_t pages, uint64_t* memory);
    status32 (*FreePages)(uint64_t memory, uint32_t pages);
    uint32_t GetMemoryMap;
    status32 (*AllocatePool)(uint32_t type, uint32_t size, void** buffer);
    status32 (*FreePool)(void* buffer);
    status32 (*CreateEvent)(uint32_t type, uint32_t tpl, void* notify, void* context, void** event);
    status32 (*SetTimer)(void* event, uint32_t type, uint64_t trigger_time);
    status32 (*WaitForEvent)(uint32_t count, void** events, uint32_t* index);
    uint32_t SignalEvent;
    status32 (*CloseEvent)(void* event);
    uint32_t CheckEvent, InstallProtocolInterface, ReinstallProtocolInterface, UninstallProtocolInterface;
    status32 (*HandleProtocol)(void* handle, const efi::efi_guid_t* protocol, void** interface);
};
static_assert(offsetof(boot_services32, AllocatePages) == 0x20);
static_assert(offsetof(boot_services32, CreateEvent) == 0x34);
static_assert(offsetof(boot_services32, CloseEvent) == 0x44);
static_assert(offsetof(boot_services32, HandleProtocol) == 0x58);

struct system_table32 {
    efi::efi_table_hdr_t Hdr;
    uint32_t FirmwareVendor, FirmwareRevision, ConsoleInHandle, ConIn, ConsoleOutHandle;
    text_output32* ConOut;
    uint32_t StandardErrorHandle, StdErr, RuntimeServices;
    boot_services32* BootServices;
    uint32_t NumberOfTableEntries, ConfigurationTable;
};
static_assert(sizeof(system_table32) == 0x48);
static_assert(offsetof(system_table32, ConOut) == 0x2c);
static_assert(offsetof(system_table32, BootServices) == 0x3c);

struct loaded_image32 {
    uint32_t Revision, ParentHandle, SystemTable;
    void* DeviceHandle;
    uint32_t FilePath, Reserved;
    uint32_t LoadOptionsSize;
    const char16* LoadOptions;
};
static_assert(offsetof(loaded_image32, DeviceHandle) == 0x0c);
static_assert(offsetof(loaded_image32, LoadOptionsSize) == 0x18);
static_assert(offsetof(loaded_image32, LoadOptions) == 0x1c);

struct file32 {
    uint64_t Revision;
    status32 (*Open)(file32* self, file32** file, const char16* name, uint64_t mode, uint64_t attributes);
    status32 (*Close)(file32* self);
    uint32_t Delete;
    status32 (*Read)(file32* self, uint32_t* size, void* buffer);
    uint32_t Write;
    status32 (*GetPosition)(file32* self, uint64_t* position);
    status32 (*SetPosition)(file32* self, uint64_t position);
};
static_assert(offsetof(file32, Open) == 0x08);
static_assert(offsetof(file32, Read) == 0x14);
static_assert(offsetof(file32, SetPosition) == 0x20);

struct simple_file_system32 {
    uint64_t Revision;
    status32 (*OpenVolume)(simple_file_system32* self, file32** root);
};
static_assert(offsetof(simple_file_system32, OpenVolume) == 0x08);

constexpr efi::efi_guid_t kLoadedImageGuid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi::efi_guid_t kSimpleFileSystemGuid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr uint64_t kFileModeRead = 1;

// PE/COFF and the ".compat" record.
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint8_t kCompatEntryType = 1;
constexpr uint16_t kMachineI386 = 0x014c;

system_table32* st;
boot_services32* bs;

// --- console ----------------------------------------------------------------

}  // namespace

namespace uefiapp {
const char line_tag[] = "COMPAT";
void out(const char* s) {
    ascii_out(s, [](const char16* text) { st->ConOut->OutputString(st->ConOut, text); });
}
}  // namespace uefiapp

namespace {

using uefiapp::fact;
using uefiapp::out;
using uefiapp::out_hex;
using uefiapp::read_le;

status32 fail(const char* what, status32 status) {
    uefiapp::error_line(what, status);
    return status ? status : kLoadError;
}

// --- processor state around the call ---------------------------------------

struct [[gnu::packed]] desc_ptr32 {
    uint16_t limit;
    uint32_t base;
};

struct cpu_state {
    uint32_t cr0, cr3, cr4, eflags;
    uint64_t efer;
    desc_ptr32 gdtr, idtr;
};

cpu_state read_cpu_state() {
    cpu_state s;
    asm volatile("movl %%cr0, %0" : "=r"(s.cr0));
    asm volatile("movl %%cr3, %0" : "=r"(s.cr3));
    asm volatile("movl %%cr4, %0" : "=r"(s.cr4));
    asm volatile("pushfl; popl %0" : "=r"(s.eflags));
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(0xc0000080u));
    s.efer = (static_cast<uint64_t>(hi) << 32) | lo;
    asm volatile("sgdtl %0" : "=m"(s.gdtr));
    asm volatile("sidtl %0" : "=m"(s.idtr));
    return s;
}

void report_paging_state(const char* prefix, uint32_t cr0, uint32_t cr3, uint32_t cr4, uint64_t efer) {
    fact(prefix, "cr0", cr0);
    fact(prefix, "cr3", cr3);
    fact(prefix, "cr4", cr4);
    fact(prefix, "efer", efer);
}

void report_cpu_state(const char* prefix, const cpu_state& s) {
    report_paging_state(prefix, s.cr0, s.cr3, s.cr4, s.efer);
    fact(prefix, "eflags", s.eflags);
    fact(prefix, "gdtr", (static_cast<uint64_t>(s.gdtr.base) << 16) | s.gdtr.limit);
    fact(prefix, "idtr", (static_cast<uint64_t>(s.idtr.base) << 16) | s.idtr.limit);
}

// --- the application's own paging and the AllocatePages wrapper ------------

constexpr uint32_t kCr0Pg = 0x80000000;
constexpr uint32_t kFlagsIf = 1 << 9;
constexpr uint64_t kPdptePresent = 0x1;
constexpr uint64_t kPdeLargePage = 0x83;  // present, writable, 2 MiB page
constexpr uint32_t kLargePage = 0x200000;

// PAE tables of 2 MiB pages mapping every address below 4 GiB onto itself
// (the firmware's memory map identity-mapped, as boot services need),
// loaded in place of the firmware's with paging briefly off; CR4 and EFER
// stay the firmware's.
status32 enable_own_paging() {
    uint64_t tables = 0;
    const status32 s = bs->AllocatePages(kAllocateAnyPages, kLoaderData, 5, &tables);
    if (s != kSuccess) return fail("allocate_page_tables", s);
    auto* pdpt = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(tables));
    __builtin_memset(pdpt, 0, kPage);
    for (uint32_t d = 0; d < 4; ++d) {
        const uint64_t directory = tables + (d + 1) * kPage;
        pdpt[d] = directory | kPdptePresent;
        auto* pde = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(directory));
        for (uint32_t i = 0; i < 512; ++i) pde[i] = (uint64_t{d} * 512 + i) * kLargePage | kPdeLargePage;
    }
    uint32_t flags, cr0;
    asm volatile("pushfl; popl %0; cli" : "=r"(flags));
    asm volatile("movl %%cr0, %0" : "=r"(cr0));
    asm volatile(
        "movl %0, %%cr0\n\t"
        "movl %1, %%cr3\n\t"
        "movl %2, %%cr0" ::"r"(cr0 & ~kCr0Pg),
        "r"(static_cast<uint32_t>(tables)), "r"(cr0 | kCr0Pg)
        : "memory");
    if (flags & kFlagsIf) asm volatile("sti");
    out("COMPAT paging=own\n");
    return kSuccess;
}

struct call_state {
    uint32_t cr0, cr3, cr4, flags_if;
    uint64_t efer;
    bool operator==(const call_state&) const = default;
};

call_state state_of(const cpu_state& s) { return {s.cr0, s.cr3, s.cr4, s.eflags & kFlagsIf, s.efer}; }

void report_call_state(const char* prefix, const call_state& s) {
    report_paging_state(prefix, s.cr0, s.cr3, s.cr4, s.efer);
    fact(prefix, "if", s.flags_if);
}

call_state expected_in_calls;
uint32_t wrapped_calls, differed_calls;
decltype(boot_services32::AllocatePages) firmware_allocate_pages;

status32 recording_allocate_pages(uint32_t type, uint32_t memory_type, uint32_t pages, uint64_t* memory) {
    const call_state now = state_of(read_cpu_state());
    if (wrapped_calls++ == 0) report_call_state("inside.", now);
    if (!(now == expected_in_calls)) fact("inside.", "differed", ++differed_calls);
    return firmware_allocate_pages(type, memory_type, pages, memory);
}

void wrap_allocate_pages(const cpu_state& app) {
    expected_in_calls = state_of(app);
    report_call_state("app.", expected_in_calls);
    firmware_allocate_pages = bs->AllocatePages;
    bs->AllocatePages = recording_allocate_pages;
}

// --- kernel-image from the application's own volume -------------------------

loaded_image32* loaded_image_of(void* image_handle) {
    void* li = nullptr;
    if (bs->HandleProtocol(image_handle, &kLoadedImageGuid, &li) != kSuccess) return nullptr;
    return static_cast<loaded_image32*>(li);
}

status32 read_kernel_image(loaded_image32* li, uint8_t** data, uint32_t* size) {
    void* fs_ptr = nullptr;
    status32 s = bs->HandleProtocol(li->DeviceHandle, &kSimpleFileSystemGuid, &fs_ptr);
    if (s != kSuccess) return fail("simple_file_system", s);
    auto* fs = static_cast<simple_file_system32*>(fs_ptr);
    file32* root = nullptr;
    s = fs->OpenVolume(fs, &root);
    if (s != kSuccess) return fail("open_volume", s);
    static const char16_t name[] = u"\\kernel-image";
    file32* file = nullptr;
    s = root->Open(root, &file, reinterpret_cast<const char16*>(name), kFileModeRead, 0);
    root->Close(root);
    if (s != kSuccess) return fail("open_kernel_image", s);
    uint64_t len = 0;
    s = file->SetPosition(file, ~0ull);  // to the end: the position is the size
    if (s == kSuccess) s = file->GetPosition(file, &len);
    if (s == kSuccess) s = file->SetPosition(file, 0);
    if (s == kSuccess && len > 0x40000000) s = kBufferTooSmall;
    void* buf = nullptr;
    if (s == kSuccess) s = bs->AllocatePool(kLoaderData, static_cast<uint32_t>(len), &buf);
    uint32_t done = 0;
    while (s == kSuccess && done < len) {
        uint32_t chunk = static_cast<uint32_t>(len) - done;
        s = file->Read(file, &chunk, static_cast<uint8_t*>(buf) + done);
        if (s == kSuccess && chunk == 0) s = kLoadError;  // shorter than its size
        done += chunk;
    }
    file->Close(file);
    if (s != kSuccess) return fail("read_kernel_image", s);
    *data = static_cast<uint8_t*>(buf);
    *size = static_cast<uint32_t>(len);
    fact("", "file_size", len);
    return kSuccess;
}

// --- the PE image in memory -------------------------------------------------

// Copies the headers and every section to their virtual addresses in
// zeroed loader-code pages; *entry is the 32-bit entry the ".compat"
// record names.
status32 lay_out_image(const uint8_t* file, uint32_t file_size, uint32_t* entry) {
    if (file_size < 0x40) return fail("no_dos_header", kLoadError);
    const uint32_t pe = read_le<uint32_t>(file + 0x3c);
    if (pe > file_size - 24 || read_le<uint32_t>(file + pe) != kPeSignature) return fail("no_pe_header", kLoadError);
    const uint32_t sections = read_le<uint16_t>(file + pe + 6);
    const uint32_t opt_size = read_le<uint16_t>(file + pe + 20);
    const uint32_t opt = pe + 24;
    const uint32_t table = opt + opt_size;
    if (opt_size < 64 || table + sections * kSectionHeaderSize > file_size)
        return fail("pe_headers_beyond_file", kLoadError);
    const uint32_t image_size = read_le<uint32_t>(file + opt + 56);
    const uint32_t headers_size = read_le<uint32_t>(file + opt + 60);
    if (headers_size > file_size || headers_size > image_size) return fail("bad_size_of_headers", kLoadError);

    uint64_t base = 0;
    const uint32_t pages = static_cast<uint32_t>((image_size + kPage - 1) / kPage);
    status32 s = bs->AllocatePages(kAllocateAnyPages, kLoaderCode, pages, &base);
    if (s != kSuccess) return fail("allocate_image", s);
    auto* image = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(base));
    __builtin_memset(image, 0, pages * kPage);
    __builtin_memcpy(image, file, headers_size);

    uint32_t compat_rva = 0, compat_size = 0;
    for (uint32_t i = 0; i < sections; ++i) {
        const uint8_t* h = file + table + i * kSectionHeaderSize;
        const uint32_t vsize = read_le<uint32_t>(h + 8);
        const uint32_t rva = read_le<uint32_t>(h + 12);
        uint32_t raw_size = read_le<uint32_t>(h + 16);
        const uint32_t raw = read_le<uint32_t>(h + 20);
        if (raw_size > vsize && vsize) raw_size = vsize;
        if (rva > image_size || vsize > image_size - rva || raw_size > image_size - rva || raw > file_size ||
            raw_size > file_size - raw)
            return fail("section_beyond_image", kLoadError);
        __builtin_memcpy(image + rva, file + raw, raw_size);
        if (__builtin_memcmp(h, ".compat\0", 8) == 0) {
            compat_rva = rva;
            compat_size = vsize ? vsize : raw_size;
        }
    }
    if (!compat_rva) return fail("no_compat_section", kLoadError);
    // Records: u8 type, u8 size, then (type 1) u16 machine, u32 entry.
    for (uint32_t at = 0; at + 2 <= compat_size;) {
        const uint8_t type = image[compat_rva + at];
        const uint8_t size = image[compat_rva + at + 1];
        if (type == 0 || size < 2 || size > compat_size - at) break;
        if (type == kCompatEntryType && size >= 8 && read_le<uint16_t>(image + compat_rva + at + 2) == kMachineI386) {
            const uint32_t rva = read_le<uint32_t>(image + compat_rva + at + 4);
            if (rva >= image_size) return fail("compat_entry_beyond_image", kLoadError);
            *entry = static_cast<uint32_t>(base) + rva;
            fact("", "image_base", base);
            fact("", "compat_entry_rva", rva);
            return kSuccess;
        }
        at += size;
    }
    return fail("no_ia32_compat_entry", kLoadError);
}

// --- arguments ----------------------------------------------------------------

// Whether WORD is one of the load options' words after the program name.
bool has_word(const loaded_image32* li, const char* word) {
    const char16* opt = li->LoadOptions;
    if (!opt) return false;
    const uint32_t units = li->LoadOptionsSize / 2;
    uint32_t i = 0;
    while (i < units && opt[i] && opt[i] != ' ') ++i;  // the program's own name
    while (i < units && opt[i]) {
        while (i < units && opt[i] == ' ') ++i;
        uint32_t w = 0;
        while (word[w] && i + w < units && opt[i + w] == static_cast<uint8_t>(word[w])) ++w;
        if (!word[w] && (i + w == units || opt[i + w] == ' ' || opt[i + w] == 0)) return true;
        while (i < units && opt[i] && opt[i] != ' ') ++i;
    }
    return false;
}

// The firmware answers: a timer event fires and is waited for, a page is
// allocated and freed.
status32 check_firmware_alive() {
    void* event = nullptr;
    status32 s = bs->CreateEvent(kEvtTimer, kTplCallback, nullptr, nullptr, &event);
    if (s != kSuccess) return fail("create_event", s);
    s = bs->SetTimer(event, kTimerRelative, 100000);  // 10 ms
    uint32_t index = 0;
    if (s == kSuccess) s = bs->WaitForEvent(1, &event, &index);
    bs->CloseEvent(event);
    if (s != kSuccess) return fail("wait_for_timer", s);
    uint64_t page = 0;
    s = bs->AllocatePages(kAllocateAnyPages, kLoaderData, 1, &page);
    if (s == kSuccess) s = bs->FreePages(page, 1);
    if (s != kSuccess) return fail("allocate_after_return", s);
    out("COMPAT firmware=alive\n");
    return kSuccess;
}

using compat_entry_fn = status32 (*)(void* image_handle, system_table32* system_table);

status32 run(void* image_handle) {
    loaded_image32* li = loaded_image_of(image_handle);
    if (!li) return fail("loaded_image", kLoadError);
    uint8_t* file = nullptr;
    uint32_t file_size = 0;
    status32 s = read_kernel_image(li, &file, &file_size);
    if (s != kSuccess) return s;
    uint32_t entry = 0;
    s = lay_out_image(file, file_size, &entry);
    if (s != kSuccess) return s;

    system_table32* table = st;
    static system_table32 bad_table;
    if (has_word(li, "badsig")) {
        bad_table = *st;
        bad_table.Hdr.Signature = kSystemTableSignature ^ 1;
        table = &bad_table;
        out("COMPAT system_table=bad_signature\n");
    }
    if (has_word(li, "faultopt")) {
        // The last 12 bytes of the flash below 4 GiB hold no zero unit.
        li->LoadOptions = reinterpret_cast<const char16*>(0xfffffff4u);
        li->LoadOptionsSize = 0x40;
        out("COMPAT load_options=straddle_4g\n");
    }
    const bool own_paging = has_word(li, "paging");
    if (own_paging && (s = enable_own_paging()) != kSuccess) return s;
    fact("", "entry", entry);
    const cpu_state before = read_cpu_state();
    if (own_paging) wrap_allocate_pages(before);
    const status32 result = reinterpret_cast<compat_entry_fn>(entry)(image_handle, table);
    const cpu_state after = read_cpu_state();
    report_cpu_state("before.", before);
    report_cpu_state("after.", after);
    fact("", "status", result);
    return check_firmware_alive();
}

}  // namespace

extern "C" status32 efi_main(void* image_handle, system_table32* system_table) {
    st = system_table;
    bs = system_table->BootServices;
    return run(image_handle);
}
