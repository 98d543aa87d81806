// The multiboot test loader: started by qemu's multiboot loader with
// kernel-image as its first module, it places the image's protected-mode
// part at a chosen address, builds a boot_params for it and enters the
// image's 32-bit or 64-bit entry.
//
// Its command line (qemu -append): options, then "--", then the command
// line handed to the image.
//   entry=32|64     which entry to use (default 32)
//   load=ADDR       where the protected-mode part goes (default 0x100000)
//   fill            memory from 1 MiB up to the loader pre-filled with 0xCC
//   sentinel        sentinel set and every field outside the keep-list
//                   filled with a pattern, as an uncleared block
//   setup_data      a setup_data chain of three records (types 1, 5 and an
//                   indirect one)
//   high            boot_params, command line and setup_data at HIGH_BASE
//                   and up instead of low memory, where the kernel proper
//                   could otherwise be placed
//   initrd=ADDR     the next module copied to ADDR as the initial RAM disk
//   blob=ADDR       the next module copied to ADDR, not recorded anywhere
//                   (tables the command line points at)
//   rsdp=ADDR       acpi_rsdp_addr preset to ADDR
//   la57            the 64-bit entry on 5-level paging (the CPU must have
//                   LA57): one top entry over the same identity map
// It reports "LOADER entry=... load=... boot_params=... cmdline=...
// setup_data=... initrd=ADDR,SIZE vga_crc=..." on COM1 (vga_crc: CRC-32 of
// the 80x25 text buffer as the BIOS left it) and, on a
// problem, "LOADER error=..." and exits qemu with debug-exit code 0x12.
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/kernel_layout.h"
#include "boot/vga.h"
#include "com1.h"
#include "x86/registers.h"

extern "C" {
extern char loader_start[];
extern char loader_end[];
[[noreturn]] void enter_32(uint32_t entry, uint32_t boot_params);
[[noreturn]] void enter_64(uint32_t entry, uint32_t boot_params, uint32_t top_table, uint32_t cr4_bits);
[[noreturn]] void loader_main(uint32_t magic, uint32_t info);

void* memset(void* d, int c, size_t n) {
    auto* p = static_cast<uint8_t*>(d);
    while (n--) *p++ = static_cast<uint8_t>(c);
    return d;
}
void* memcpy(void* d, const void* s, size_t n) {
    auto* p = static_cast<uint8_t*>(d);
    auto* q = static_cast<const uint8_t*>(s);
    while (n--) *p++ = *q++;
    return d;
}
}

namespace {

constexpr uint32_t MULTIBOOT_BOOTLOADER_MAGIC = 0x2badb002;
constexpr uint32_t MBI_CMDLINE = 1u << 2, MBI_MODS = 1u << 3, MBI_MMAP = 1u << 6;
constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
constexpr uint8_t DEBUG_EXIT_LOADER_ERROR = 0x12;

// Fixed places in low memory, clear of the BIOS data and qemu's multiboot
// information (which is read before anything is written).
constexpr uint32_t BOOT_PARAMS_ADDR = 0x20000;
constexpr uint32_t CMDLINE_ADDR = 0x21000;
constexpr uint32_t SETUP_DATA_ADDR = 0x22000;
constexpr uint32_t HIGH_BASE = 0x10000000;  // the same three, option "high"
constexpr uint32_t CMDLINE_MAX = 2047;
constexpr uint32_t VGA_TEXT = boot::VGA_TEXT_BUFFER_COLOUR, VGA_TEXT_SIZE = 80 * 25 * 2;
constexpr uint32_t LOW_FILL_START = 0x100000;
constexpr uint8_t FILL_BYTE = 0xcc;
constexpr uint8_t SENTINEL_PATTERN = 0xa5;
constexpr uint8_t TYPE_OF_LOADER_UNDEFINED = 0xff;

struct [[gnu::packed]] multiboot_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length, mmap_addr;
};
struct [[gnu::packed]] multiboot_module {
    uint32_t mod_start, mod_end, string, reserved;
};
struct [[gnu::packed]] multiboot_mmap_entry {
    uint32_t size;  // of the rest of the entry
    uint64_t addr, len;
    uint32_t type;
};

using com1::outb;
using com1::put;
using com1::put_char;
using com1::put_hex;

[[noreturn]] void fail(const char* why) {
    put("LOADER error=");
    put(why);
    put_char('\n');
    outb(DEBUG_EXIT_PORT, DEBUG_EXIT_LOADER_ERROR);
    for (;;) asm volatile("cli; hlt");
}

bool word_is(const char* w, uint32_t n, const char* s) {
    uint32_t i = 0;
    for (; i < n && s[i]; ++i)
        if (w[i] != s[i]) return false;
    return i == n && !s[i];
}

bool starts_with(const char* w, uint32_t n, const char* s, uint32_t& rest) {
    uint32_t i = 0;
    for (; s[i]; ++i)
        if (i >= n || w[i] != s[i]) return false;
    rest = i;
    return true;
}

bool parse_number(const char* w, uint32_t n, uint32_t& out) {
    uint32_t base = 10, i = 0;
    if (n > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) base = 16, i = 2;
    if (i >= n) return false;
    uint64_t v = 0;
    for (; i < n; ++i) {
        char c = w[i];
        uint32_t d = c >= '0' && c <= '9'   ? c - '0'
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : 99;
        if (d >= base) return false;
        v = v * base + d;
        if (v > 0xffffffffu) return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

struct options {
    unsigned entry = 32;
    uint32_t load = 0x100000;
    bool fill = false, sentinel = false, setup_data = false, high = false, la57 = false;
    uint32_t initrd = 0, blob = 0, rsdp = 0;  // 0: not asked for
    const char* kernel_cmdline = "";
    uint32_t kernel_cmdline_len = 0;
};

options parse_options(const char* s) {
    options o;
    bool first = true;
    while (*s) {
        while (*s == ' ') ++s;
        if (!*s) break;
        const char* w = s;
        uint32_t n = 0;
        while (w[n] && w[n] != ' ') ++n;
        s = w + n;
        uint32_t rest;
        if (word_is(w, n, "--")) {
            while (*s == ' ') ++s;
            o.kernel_cmdline = s;
            while (s[o.kernel_cmdline_len]) ++o.kernel_cmdline_len;
            break;
        } else if (word_is(w, n, "entry=32")) {
            o.entry = 32;
        } else if (word_is(w, n, "entry=64")) {
            o.entry = 64;
        } else if (starts_with(w, n, "load=", rest)) {
            if (!parse_number(w + rest, n - rest, o.load)) fail("bad_load_address");
        } else if (word_is(w, n, "fill")) {
            o.fill = true;
        } else if (word_is(w, n, "sentinel")) {
            o.sentinel = true;
        } else if (word_is(w, n, "setup_data")) {
            o.setup_data = true;
        } else if (word_is(w, n, "high")) {
            o.high = true;
        } else if (word_is(w, n, "la57")) {
            o.la57 = true;
        } else if (starts_with(w, n, "initrd=", rest)) {
            if (!parse_number(w + rest, n - rest, o.initrd) || !o.initrd) fail("bad_initrd_address");
        } else if (starts_with(w, n, "blob=", rest)) {
            if (!parse_number(w + rest, n - rest, o.blob) || !o.blob) fail("bad_blob_address");
        } else if (starts_with(w, n, "rsdp=", rest)) {
            if (!parse_number(w + rest, n - rest, o.rsdp)) fail("bad_rsdp_address");
        } else if (!first) {
            fail("unknown_option");  // the first word is the loader's own name
        }
        first = false;
    }
    return o;
}

bool in_keep_list(uint32_t offset) {
    for (const auto& k : boot::boot_params_keep_list)
        if (offset >= k.start && offset < k.start + k.len) return true;
    return false;
}

// A chain of three records: one more e820 entry, a device-property blob and
// an indirect record pointing at a second blob.
uint64_t build_setup_data(uint32_t at) {
    auto* base = reinterpret_cast<uint8_t*>(at);
    memset(base, 0, 0x1000);
    struct [[gnu::packed]] header {
        uint64_t next;
        uint32_t type, len;
    };
    auto* e820 = reinterpret_cast<header*>(base);
    auto* blob = reinterpret_cast<header*>(base + 0x100);
    auto* indirect = reinterpret_cast<header*>(base + 0x200);
    *e820 = {reinterpret_cast<uint32_t>(blob), 1, sizeof(boot::boot_e820_entry)};
    boot::boot_e820_entry extra{0xfd000000u, 0x1000, 2};
    memcpy(e820 + 1, &extra, sizeof extra);
    *blob = {reinterpret_cast<uint32_t>(indirect), 5, 16};
    memset(blob + 1, 0x5a, 16);
    struct [[gnu::packed]] setup_indirect {
        uint32_t type, reserved;
        uint64_t len, addr;
    };
    *indirect = {0, 0x80000000u, sizeof(setup_indirect)};
    setup_indirect target{5, 0, 64, at + 0x800};
    memcpy(indirect + 1, &target, sizeof target);
    memset(base + 0x800, 0x3c, 64);
    return at;
}

uint32_t crc32(const uint8_t* p, uint32_t n) {
    uint32_t c = 0xffffffffu;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// 4 GiB identity map in 2 MiB pages for the 64-bit entry, in low memory:
// the image keeps using it (until it builds its own maps), so it must lie
// where the kernel proper is never placed (below 16 MiB), not in the
// loader's own memory that the kernel may overwrite.
constexpr uint32_t PAGE_TABLES_ADDR = 0x30000;  // six pages, a seventh for 5 levels

uint32_t build_identity_map(bool five_level) {
    auto* page_tables = reinterpret_cast<uint64_t(*)[512]>(PAGE_TABLES_ADDR);
    memset(page_tables, 0, 7 * 4096);
    page_tables[0][0] = reinterpret_cast<uint32_t>(page_tables[1]) | 0x3;
    for (unsigned i = 0; i < 4; ++i) page_tables[1][i] = reinterpret_cast<uint32_t>(page_tables[2 + i]) | 0x3;
    for (unsigned i = 0; i < 2048; ++i) page_tables[2 + i / 512][i % 512] = (uint64_t{i} << 21) | 0x83;
    if (!five_level) return reinterpret_cast<uint32_t>(page_tables[0]);
    page_tables[6][0] = reinterpret_cast<uint32_t>(page_tables[0]) | 0x3;
    return reinterpret_cast<uint32_t>(page_tables[6]);
}

}  // namespace

extern "C" void loader_main(uint32_t magic, uint32_t info_addr) {
    com1::init();

    if (magic != MULTIBOOT_BOOTLOADER_MAGIC) fail("not_multiboot");
    const auto& mbi = *reinterpret_cast<const multiboot_info*>(info_addr);
    if (!(mbi.flags & MBI_MODS) || mbi.mods_count < 1) fail("no_image_module");
    if (!(mbi.flags & MBI_MMAP)) fail("no_memory_map");
    const auto& mod = *reinterpret_cast<const multiboot_module*>(mbi.mods_addr);
    const auto* image = reinterpret_cast<const uint8_t*>(mod.mod_start);
    const uint32_t image_size = mod.mod_end - mod.mod_start;
    if (mod.mod_start < reinterpret_cast<uint32_t>(loader_end)) fail("module_below_loader_end");
    const uint32_t vga_crc = crc32(reinterpret_cast<const uint8_t*>(VGA_TEXT), VGA_TEXT_SIZE);

    // Everything handed over is read before low memory is written.
    static char cmdline[CMDLINE_MAX + 1];
    static boot::boot_e820_entry e820[boot::E820_TABLE_CAPACITY];
    uint32_t e820_count = 0;
    for (uint32_t off = 0; off < mbi.mmap_length && e820_count < boot::E820_TABLE_CAPACITY;) {
        const auto& m = *reinterpret_cast<const multiboot_mmap_entry*>(mbi.mmap_addr + off);
        e820[e820_count++] = {m.addr, m.len, m.type};
        off += m.size + 4;
    }
    options opt = parse_options((mbi.flags & MBI_CMDLINE) ? reinterpret_cast<const char*>(mbi.cmdline) : "");
    // Further modules in order: the initial RAM disk, then the blob.
    uint32_t next_module = 1;
    multiboot_module initrd_mod{}, blob_mod{};
    if (opt.initrd) {
        if (next_module >= mbi.mods_count) fail("no_initrd_module");
        initrd_mod = reinterpret_cast<const multiboot_module*>(mbi.mods_addr)[next_module++];
    }
    if (opt.blob) {
        if (next_module >= mbi.mods_count) fail("no_blob_module");
        blob_mod = reinterpret_cast<const multiboot_module*>(mbi.mods_addr)[next_module++];
    }
    if (opt.kernel_cmdline_len > CMDLINE_MAX) fail("cmdline_too_long");
    memcpy(cmdline, opt.kernel_cmdline, opt.kernel_cmdline_len);
    cmdline[opt.kernel_cmdline_len] = 0;

    // The image: header checks, then where its parts go.
    if (image_size < 0x1000) fail("image_too_small");
    boot::setup_header hdr;
    memcpy(&hdr, image + offsetof(boot::boot_params, hdr), sizeof hdr);
    if (hdr.header != 0x53726448) fail("no_HdrS");
    if (opt.entry == 64 && !(hdr.xloadflags & 1)) fail("no_64bit_entry");
    const uint32_t setup_sects = hdr.setup_sects ? hdr.setup_sects : 4;
    const uint32_t pm_offset = (setup_sects + 1) * 512;
    if (pm_offset >= image_size) fail("image_truncated");
    const uint32_t pm_size = image_size - pm_offset;
    const uint32_t align = hdr.kernel_alignment;
    if (align == 0 || (align & (align - 1))) fail("bad_kernel_alignment");
    uint64_t base = (uint64_t{opt.load} + align - 1) & ~uint64_t{align - 1};
    if (base < boot::KERNEL_LINK_PHYS) base = boot::KERNEL_LINK_PHYS;
    const uint64_t limit = reinterpret_cast<uint32_t>(loader_start);
    if (opt.load < LOW_FILL_START || uint64_t{opt.load} + pm_size > limit || base + hdr.init_size > limit)
        fail("load_address_out_of_range");

    // Module copies go to memory the modules do not occupy (the caller's choice).
    auto place_module = [](const multiboot_module& m, uint32_t at) {
        const uint32_t size = m.mod_end - m.mod_start;
        if (at < m.mod_end && m.mod_start < at + size) fail("module_copy_overlaps_module");
        memcpy(reinterpret_cast<void*>(at), reinterpret_cast<const void*>(m.mod_start), size);
        return size;
    };
    if (opt.fill) memset(reinterpret_cast<void*>(LOW_FILL_START), FILL_BYTE, limit - LOW_FILL_START);
    memcpy(reinterpret_cast<void*>(opt.load), image + pm_offset, pm_size);
    const uint32_t initrd_size = opt.initrd ? place_module(initrd_mod, opt.initrd) : 0;
    if (opt.blob) place_module(blob_mod, opt.blob);

    const uint32_t shift = opt.high ? HIGH_BASE - BOOT_PARAMS_ADDR : 0;
    const uint32_t params_addr = BOOT_PARAMS_ADDR + shift, cmdline_addr = CMDLINE_ADDR + shift;
    auto* bp = reinterpret_cast<boot::boot_params*>(params_addr);
    memset(bp, 0, sizeof *bp);
    memcpy(reinterpret_cast<void*>(cmdline_addr), cmdline, opt.kernel_cmdline_len + 1);
    bp->hdr = hdr;
    bp->hdr.type_of_loader = TYPE_OF_LOADER_UNDEFINED;
    bp->hdr.code32_start = opt.load;
    bp->hdr.cmd_line_ptr = cmdline_addr;
    bp->hdr.ramdisk_image = opt.initrd;
    bp->hdr.ramdisk_size = initrd_size;
    bp->hdr.setup_data = opt.setup_data ? build_setup_data(SETUP_DATA_ADDR + shift) : 0;
    bp->acpi_rsdp_addr = opt.rsdp;
    bp->e820_entries = static_cast<uint8_t>(e820_count);
    memcpy(bp->e820_table, e820, e820_count * sizeof e820[0]);
    bp->alt_mem_k = mbi.mem_upper;
    auto& si = bp->screen_info;
    si.ext_mem_k = static_cast<uint16_t>(mbi.mem_upper > 0xfc00 ? 0xfc00 : mbi.mem_upper);
    si.orig_video_mode = 3;
    si.orig_video_cols = 80;
    si.orig_video_lines = 25;
    si.orig_video_isVGA = 1;
    si.orig_video_points = 16;
    if (opt.sentinel) {
        auto* bytes = reinterpret_cast<uint8_t*>(bp);
        for (uint32_t i = 0; i < sizeof *bp; ++i)
            if (!in_keep_list(i)) bytes[i] = SENTINEL_PATTERN;
    }

    put("LOADER entry=");
    put(opt.entry == 64 ? "64" : "32");
    put(" load=");
    put_hex(opt.load);
    put(" boot_params=");
    put_hex(params_addr);
    put(" cmdline=");
    put_hex(cmdline_addr);
    put(" setup_data=");
    put_hex(static_cast<uint32_t>(bp->hdr.setup_data));
    put(" initrd=");
    put_hex(opt.initrd);
    put_char(',');
    put_hex(initrd_size);
    put(" vga_crc=");
    put_hex(vga_crc);
    put_char('\n');

    if (opt.entry == 64)
        enter_64(opt.load + 0x200, params_addr, build_identity_map(opt.la57),
                 opt.la57 ? static_cast<uint32_t>(x86::CR4_LA57) : 0);
    enter_32(opt.load, params_addr);
}
