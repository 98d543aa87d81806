// The probe's report: one fact per line on COM1, "PROBE key=value", then
// "PROBE result=pass" or "PROBE result=fail reason=...", then the exit
// code on the debug exit port.
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/vga.h"
#include "efi_report.h"
#include "eventlog_report.h"
#include "filler.h"
#include "pci_rom_report.h"
#include "probe_arch.h"
#include "probe_layout.h"
#include "reloc_check.h"
#include "seed_report.h"
#include "setup_report.h"
#include "x86/registers.h"

extern "C" {
// The two symbols bound the record array, the second being one past its last entry; the filler
// pair below works the same way.
extern const probe::reloc_record probe_reloc_records[];
extern const probe::reloc_record probe_reloc_records_end[];
extern const uint8_t probe_filler[];
extern const uint8_t probe_filler_end[];
extern const uint8_t _text[];
uint64_t probe_anchor_via_rip();
[[noreturn]] void probe_main(uint64_t boot_params_addr, uint64_t phys_base, uint64_t virt_base);

// The compiler may call these for block copies and clears.
void* memset(void* d, int c, size_t n) {
    auto* p = static_cast<uint8_t*>(d);
    while (n--) *p++ = static_cast<uint8_t>(c);
    return d;
}
// Copies upwards one byte at a time, so the ranges must not overlap as they may with memmove.
void* memcpy(void* d, const void* s, size_t n) {
    auto* p = static_cast<uint8_t*>(d);
    auto* q = static_cast<const uint8_t*>(s);
    while (n--) *p++ = *q++;
    return d;
}
}

namespace probe {
namespace {

constexpr uint16_t COM2 = 0x2f8;
// A text cell is a character byte and an attribute byte, giving 4000 bytes.
constexpr uint64_t VGA_TEXT = boot::VGA_TEXT_BUFFER_COLOUR, VGA_TEXT_SIZE = 80 * 25 * 2;
// 0x40e is the address of the word that holds the EBDA segment, not the segment itself.
constexpr uint64_t BIOS_EBDA_SEGMENT = 0x40e, BIOS_ROM_START = 0xe0000, BIOS_ROM_END = 0x100000;
constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
constexpr uint8_t DEBUG_EXIT_PASS = 0x10;
constexpr uint8_t DEBUG_EXIT_FAIL = 0x11;
// Bounds the walk in report_setup_data, so a chain that loops still ends.
constexpr unsigned MAX_SETUP_DATA = 64;
constexpr unsigned MAX_EFI_TABLES = 128;
// setup_data record header: u64 next, u32 type, u32 len.
constexpr uint64_t SETUP_DATA_NEXT = 0, SETUP_DATA_TYPE = 8, SETUP_DATA_LEN = 12, SETUP_DATA_HEADER = 16;
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"

using com1::put;
using com1::put_char;
using com1::put_hex;

// The report's lines, as the report files print them.
constexpr out report{put};
void key(const char* k) { report.key(k); }
void key_n(const char* k, unsigned n) { report.key_n(k, n); }
void fact_hex(const char* k, uint64_t v) { report.fact(k, v); }

// --- reading memory the probe was handed, only where it is mapped -------

bool la57() { return read_cr4() & x86::CR4_LA57; }

// Walks the page tables in use (the loader's identity map plus the probe's
// own top level) for one address.
bool mapped(uint64_t addr) {
    // Walks from the top level down to the entry that maps the address, with one level more when
    // CR4 has LA57 set. It reads no byte of the target, so it can be asked about an address that
    // would fault.
    int levels = la57() ? 5 : 4;
    int bits = levels == 5 ? 57 : 48;
    uint64_t top = addr >> (bits - 1);
    // The bits from the sign bit upwards must be equal. With 4 levels, 0xffffffff81000000 >> 47 is
    // 0x1ffff, all ones, and passes.
    if (top != 0 && top != (~0ull >> (bits - 1))) return false;  // not canonical
    // Drops the flag bits and keeps the physical address of the table. It can be used as a pointer
    // because the tables are identity mapped.
    uint64_t table = read_cr3() & 0x000ffffffffff000ull;
    for (int level = levels; level >= 1; --level) {
        // Nine index bits per level above the 12-bit page offset. For 0xffffffff81000000 levels 4,
        // 3 and 2 give 511, 510 and 8.
        unsigned idx = (addr >> (12 + 9 * (level - 1))) & 511;
        uint64_t e = reinterpret_cast<const volatile uint64_t*>(table)[idx];
        if (!(e & 1)) return false;
        // Bit 7 means a large page only at levels 3 and 2. In a level 1 entry it is a memory-type
        // bit, so the level has to be tested too.
        if (level <= 3 && level >= 2 && (e & 0x80)) return true;  // 1 GiB or 2 MiB page
        table = e & 0x000ffffffffff000ull;
    }
    return true;
}

// Guards the peeks in the reports. Address 0 is refused even if mapped, as the reports take it to
// mean absent, and so is a range that would wrap. A zero length asks about addr alone.
bool readable(uint64_t addr, uint64_t len) {
    if (addr == 0 || len > ~0ull - addr) return false;
    if (len == 0) return mapped(addr);
    // Starts at the page holding addr, so a range crossing a boundary has both pages tested:
    // 0x1ffe with length 4 checks 0x1000 and 0x2000.
    for (uint64_t page = addr & ~0xfffull; page < addr + len; page += 0x1000)
        if (!mapped(page)) return false;
    return true;
}


// Standard CRC-32 (reflected 0xedb88320, initial and final inversion).
struct crc_table_t {
    uint32_t v[256];
};
// Entry i is the CRC state after shifting the byte i through eight steps, which lets crc32 take a
// whole byte per lookup.
constexpr crc_table_t make_crc_table() {
    crc_table_t t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        t.v[i] = c;
    }
    return t;
}
// Evaluated at compile time, so no start-up code has to run before crc32 is used.
constexpr crc_table_t crc_table = make_crc_table();

// The caller must have found the range readable. The nine ASCII digits 123456789 give 0xcbf43926,
// a handy check when changing this.
uint32_t crc32(uint64_t addr, uint64_t len) {
    uint32_t c = 0xffffffffu;
    const auto* p = reinterpret_cast<const uint8_t*>(addr);
    for (uint64_t i = 0; i < len; ++i) c = crc_table.v[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return ~c;
}

// --- the facts -------------------------------------------------------------

// The second UART's line control and divisor as the boot left them (DLAB
// briefly set to read the divisor latch, then the line control restored).
void report_com2() {
    uint8_t lcr = inb(COM2 + 3);
    // With DLAB set, the first two registers show the divisor instead of data and interrupt
    // enable. The other line-control bits are kept.
    outb(COM2 + 3, lcr | 0x80);
    // Low byte first. A divisor of 1 means 115200 baud and 12 means 9600.
    uint16_t divisor = static_cast<uint16_t>(inb(COM2 + 0) | inb(COM2 + 1) << 8);
    outb(COM2 + 3, lcr);
    fact_hex("com2_lcr", lcr);
    fact_hex("com2_divisor", divisor);
}

// CRC-32 of the 80x25 text buffer, to compare with the loader's.
void report_vga() {
    key("vga_crc");
    // The check comes first because the buffer may not be in the current mapping, and a fault here
    // would cut the report short.
    if (readable(VGA_TEXT, VGA_TEXT_SIZE)) {
        put_hex(crc32(VGA_TEXT, VGA_TEXT_SIZE));
        put_char('\n');
    } else {
        put("unmapped\n");
    }
}

// The sum wraps modulo 256; an ACPI structure is valid when its bytes add up to 0.
uint8_t byte_sum(uint64_t addr, uint64_t len) {
    uint8_t sum = 0;
    for (uint64_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + peek<uint8_t>(addr + i));
    return sum;
}

// Returns the first valid pointer on a 16-byte step, or 0. The bound keeps 36 bytes available, so
// the longer checksum stays inside the range.
uint64_t scan_rsdp(uint64_t from, uint64_t to) {
    for (uint64_t a = from; a + 36 <= to; a += 16) {
        if (peek<uint64_t>(a) != 0x2052545020445352ull) continue;  // "RSD PTR "
        // The first checksum covers the 20 bytes of the ACPI 1.0 layout. A revision above 1, held
        // at byte 15, adds a second one over 36 bytes; a candidate failing either is skipped and
        // the scan goes on.
        if (byte_sum(a, 20) != 0) continue;
        if (peek<uint8_t>(a + 15) > 1 && byte_sum(a, 36) != 0) continue;
        return a;
    }
    return 0;
}

// The ACPI root pointer as the firmware placed it, found by our own scan of
// the extended BIOS data area's first KiB and the BIOS read-only area.
void report_rsdp_scan() {
    key("rsdp_scan");
    if (!readable(BIOS_EBDA_SEGMENT, 2) || !readable(BIOS_ROM_START, BIOS_ROM_END - BIOS_ROM_START)) {
        put("unmapped\n");
        return;
    }
    // A real-mode segment counts 16-byte units: 0x9fc0 becomes 0x9fc00.
    uint64_t ebda = static_cast<uint64_t>(peek<uint16_t>(BIOS_EBDA_SEGMENT)) << 4;
    uint64_t found = 0;
    // An area starting at or below 0x400, such as an unset segment of 0, is skipped.
    if (ebda > 0x400 && readable(ebda, 1024)) found = scan_rsdp(ebda, ebda + 1024);
    // The ROM area is scanned only when the EBDA gave nothing. If neither holds a pointer, the
    // line shows 0x0.
    if (!found) found = scan_rsdp(BIOS_ROM_START, BIOS_ROM_END);
    put_hex(found);
    put_char('\n');
}

void report_cmdline(const boot::boot_params& bp) {
    // The upper 32 bits live in a separate field outside the setup header; the ramdisk fields in
    // report_initrd are split the same way.
    uint64_t ptr = (static_cast<uint64_t>(bp.ext_cmd_line_ptr) << 32) | bp.hdr.cmd_line_ptr;
    key("cmdline");
    if (!readable(ptr, 1)) {
        put("<none>\n");
        return;
    }
    // Stops at the terminating zero, after 2048 bytes or at the first unmapped byte, so an
    // unterminated string cannot run on into a fault.
    for (uint32_t i = 0; i < 2048 && readable(ptr + i, 1); ++i) {
        char c = peek<char>(ptr + i);
        if (!c) break;
        // Backslash is escaped as well, so an \x in the output can only come from an escape. A
        // newline becomes \x0a and keeps the fact on one line.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            put_char(c);
        } else {
            put("\\x");
            // The mask removes the sign bits that shifting a negative char brings in, so the index
            // stays between 0 and 15.
            put_char("0123456789abcdef"[(c >> 4) & 0xf]);
            put_char("0123456789abcdef"[c & 0xf]);
        }
    }
    put_char('\n');
}

void report_e820(const boot::boot_params& bp) {
    fact_hex("e820_entries", bp.e820_entries);
    unsigned n = bp.e820_entries;
    // The count is printed as handed over, but the loop is held to the table's capacity.
    if (n > boot::E820_TABLE_CAPACITY) n = boot::E820_TABLE_CAPACITY;
    for (unsigned i = 0; i < n; ++i) {
        const auto& e = bp.e820_table[i];
        key_n("e820", i);
        put_hex(e.addr);
        put_char(',');
        put_hex(e.size);
        put_char(',');
        put_hex(e.type);
        put_char('\n');
    }
}

void report_initrd(const boot::boot_params& bp) {
    uint64_t addr = (static_cast<uint64_t>(bp.ext_ramdisk_image) << 32) | bp.hdr.ramdisk_image;
    uint64_t size = (static_cast<uint64_t>(bp.ext_ramdisk_size) << 32) | bp.hdr.ramdisk_size;
    key("initrd");
    put_hex(addr);
    put_char(',');
    put_hex(size);
    put_char(',');
    // An empty ramdisk prints a CRC of 0 without looking at its address.
    if (size == 0)
        put_hex(0);
    else if (readable(addr, size))
        put_hex(crc32(addr, size));
    else
        put("unmapped");
    put_char('\n');
}

void report_setup_data(const boot::boot_params& bp) {
    uint64_t next = bp.hdr.setup_data;
    unsigned n = 0;
    for (; next && n < MAX_SETUP_DATA; ++n) {
        // An unmapped header ends the report at once, so the setup_data_records line is missing in
        // that case.
        if (!readable(next, SETUP_DATA_HEADER)) {
            key_n("setup_data", n);
            put("unmapped\n");
            return;
        }
        key_n("setup_data", n);
        put_hex(peek<uint32_t>(next + SETUP_DATA_TYPE));
        put_char(',');
        put_hex(peek<uint32_t>(next + SETUP_DATA_LEN));
        put_char('\n');
        // Read last, after the fields of the current record have been printed.
        next = peek<uint64_t>(next + SETUP_DATA_NEXT);
    }
    // A count of 64 can also mean that the walk stopped at its limit.
    fact_hex("setup_data_records", n);
}

// Prints the usual text form by taking the bytes in the order given by the table. Stored bytes 71
// e8 68 88 come out as 8868e871. The 16 bytes must be readable.
void put_guid(uint64_t addr) {
    // UEFI byte layout: u32, u16, u16 little-endian, then 8 bytes in order.
    static constexpr uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (unsigned i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) put_char('-');
        uint8_t b = peek<uint8_t>(addr + order[i]);
        put_char("0123456789abcdef"[b >> 4]);
        put_char("0123456789abcdef"[b & 0xf]);
    }
}

struct known_table {
    uint8_t guid[16];
    // Size of the table from its own header: kind 1 a u32 at +offset plus
    // extra, kind 2 a u64 at +offset plus extra, kind 3 a fixed size.
    uint8_t kind;
    // Byte offset of the size field inside the table; not used for kind 3.
    uint8_t offset;
    // Added to the field read for kinds 1 and 2, and the entire size for kind 3.
    uint16_t extra;
};

constexpr known_table known_tables[] = {
    // ACPI 2.0 RSDP 8868e871-e4f1-11d3-bc22-0080c73c8881: length at 20
    {{0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}, 1, 20, 0},
    // ACPI 1.0 RSDP eb9d2d30-2d88-11d3-9a16-0090273fc14d: 20 bytes
    {{0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}, 3, 0, 20},
    // initial RAM disk location 5568e427-68fc-4f3d-ac74-ca555231cc68: {base, size}
    {{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}, 3, 0, 16},
    // exit-time memory map 800f683f-d08b-423a-a293-965c3c6fe2b4: 0x28 + buffer_size (u64 at 0x20)
    {{0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}, 2, 0x20, 0x28},
    // event log b7799cb0-eca2-4943-9667-1fae07b747fa: 12 + size (u32 at 0)
    {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}, 1, 0, 12},
};

// Sets size and returns true only for a listed GUID whose size field can be read. Otherwise size
// is left untouched, so the caller must test the result first.
bool table_size(uint64_t guid_addr, uint64_t table, uint64_t& size) {
    for (const auto& k : known_tables) {
        bool same = true;
        for (unsigned i = 0; i < 16; ++i) same = same && peek<uint8_t>(guid_addr + i) == k.guid[i];
        if (!same) continue;
        // A fixed size needs no access to the table, so it is given even when the table is not
        // mapped.
        if (k.kind == 3) {
            size = k.extra;
            return true;
        }
        unsigned w = k.kind == 1 ? 4 : 8;
        if (!readable(table + k.offset, w)) return false;
        // For the event log, a u32 of 0x200 at offset 0 gives 0x200 + 12 = 0x20c.
        size = (w == 4 ? peek<uint32_t>(table + k.offset) : peek<uint64_t>(table + k.offset)) + k.extra;
        return true;
    }
    return false;
}

void report_efi(const boot::boot_params& bp) {
    const auto& ei = bp.efi_info;
    fact_hex("efi_loader_signature", ei.efi_loader_signature);
    uint64_t systab = (static_cast<uint64_t>(ei.efi_systab_hi) << 32) | ei.efi_systab;
    uint64_t memmap = (static_cast<uint64_t>(ei.efi_memmap_hi) << 32) | ei.efi_memmap;
    fact_hex("efi_systab", systab);
    key("efi_memmap");
    put_hex(memmap);
    put_char(',');
    put_hex(ei.efi_memmap_size);
    put_char(',');
    put_hex(ei.efi_memdesc_size);
    put_char(',');
    put_hex(ei.efi_memdesc_version);
    put_char('\n');

    bool is64 = ei.efi_loader_signature == boot::EFI64_LOADER_SIGNATURE;
    bool is32 = ei.efi_loader_signature == boot::EFI32_LOADER_SIGNATURE;
    // Without a known signature the pointer width is unknown, so the system table cannot be
    // parsed.
    if (!is64 && !is32) return;
    // EFI_SYSTEM_TABLE: NumberOfTableEntries and ConfigurationTable after
    // the header and seven pointer-sized members plus the firmware revision.
    uint64_t count_off = is64 ? 104 : 64, tables_off = is64 ? 112 : 68;
    // A 16-byte GUID followed by a pointer of 8 or 4 bytes.
    uint64_t entry_size = is64 ? 24 : 20;
    // Requires everything up to the end of the ConfigurationTable pointer, which also covers the
    // signature and the count read below.
    if (!readable(systab, tables_off + (is64 ? 8 : 4)) || peek<uint64_t>(systab) != EFI_SYSTEM_TABLE_SIGNATURE) {
        key("efi_tables");
        put("unreadable\n");
        return;
    }
    uint64_t count = is64 ? peek<uint64_t>(systab + count_off) : peek<uint32_t>(systab + count_off);
    uint64_t tables = is64 ? peek<uint64_t>(systab + tables_off) : peek<uint32_t>(systab + tables_off);
    fact_hex("efi_tables", count);
    // The count is bounded first, so the product cannot wrap.
    if (count > MAX_EFI_TABLES || !readable(tables, count * entry_size)) {
        key("efi_table");
        put("unreadable\n");
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t e = tables + i * entry_size;
        uint64_t addr = is64 ? peek<uint64_t>(e + 16) : peek<uint32_t>(e + 16);
        key_n("efi_table", static_cast<unsigned>(i));
        put_guid(e);
        put_char(',');
        put_hex(addr);
        put_char(',');
        uint64_t size;
        // A dash marks a table of unknown kind or one whose size field is unreadable.
        if (table_size(e, addr, size))
            put_hex(size);
        else
            put_char('-');
        put_char('\n');
    }
}

void report_screen_info(const boot::screen_info& si) {
// Builds the key from the field's own name, so key and value cannot drift apart.
#define SCREEN_FIELD(f) fact_hex("screen_info." #f, si.f)
    SCREEN_FIELD(orig_x);
    SCREEN_FIELD(orig_y);
    SCREEN_FIELD(ext_mem_k);
    SCREEN_FIELD(orig_video_page);
    SCREEN_FIELD(orig_video_mode);
    SCREEN_FIELD(orig_video_cols);
    SCREEN_FIELD(flags);
    SCREEN_FIELD(orig_video_ega_bx);
    SCREEN_FIELD(orig_video_lines);
    SCREEN_FIELD(orig_video_isVGA);
    SCREEN_FIELD(orig_video_points);
    SCREEN_FIELD(lfb_width);
    SCREEN_FIELD(lfb_height);
    SCREEN_FIELD(lfb_depth);
    SCREEN_FIELD(lfb_base);
    SCREEN_FIELD(lfb_size);
    SCREEN_FIELD(cl_magic);
    SCREEN_FIELD(cl_offset);
    SCREEN_FIELD(lfb_linelength);
    SCREEN_FIELD(red_size);
    SCREEN_FIELD(red_pos);
    SCREEN_FIELD(green_size);
    SCREEN_FIELD(green_pos);
    SCREEN_FIELD(blue_size);
    SCREEN_FIELD(blue_pos);
    SCREEN_FIELD(rsvd_size);
    SCREEN_FIELD(rsvd_pos);
    SCREEN_FIELD(vesapm_seg);
    SCREEN_FIELD(vesapm_off);
    SCREEN_FIELD(pages);
    SCREEN_FIELD(vesa_attributes);
    SCREEN_FIELD(capabilities);
    SCREEN_FIELD(ext_lfb_base);
#undef SCREEN_FIELD
}

}  // namespace
}  // namespace probe

// Runs the self-checks, then the facts, then the verdict. Only relocations, filler and the mapping
// of boot_params decide pass or fail; the other reports print what they find and leave the verdict
// alone.
extern "C" [[noreturn]] void probe_main(uint64_t bp_addr, uint64_t phys_base, uint64_t virt_base) {
    using namespace probe;
    // Must come first, because all output goes through this port.
    com1::init();
    fact_hex("rsi", bp_addr);
    fact_hex("phys_base", phys_base);
    fact_hex("virt_base", virt_base);

    reloc_check_result rc = check_relocations(probe_reloc_records, probe_reloc_records_end, _text, virt_base);
    // Both must hold: no bad record in the table, and an anchor reached relative to the
    // instruction pointer that still has its link-time value.
    bool relocs_ok = rc.bad == 0 && probe_anchor_via_rip() == PROBE_ABS_ANCHOR;
    key("relocs");
    put(relocs_ok ? "ok\n" : "bad\n");
    fact_hex("relocs_checked", rc.checked);
    if (rc.bad) fact_hex("relocs_first_bad", rc.first_bad);

    uint64_t filler_len = static_cast<uint64_t>(probe_filler_end - probe_filler);
    // The length is compared separately, since a shortened filler would match the stream as far as
    // it went.
    bool filler_ok = filler_len == filler_size && filler_mismatches(probe_filler, filler_len) == 0;
    key("filler");
    put(filler_ok ? "ok\n" : "bad\n");

    // One reason is reported, relocations before filler. The boot_params check below sets its own
    // only if neither failed.
    const char* failure = !relocs_ok ? "relocs" : !filler_ok ? "filler" : nullptr;
    // The whole structure must be mapped before a reference to it is made, as the reports read its
    // fields without further checks.
    if (!readable(bp_addr, sizeof(boot::boot_params))) {
        if (!failure) failure = "boot_params_unmapped";
    } else {
        const auto& bp = *reinterpret_cast<const boot::boot_params*>(bp_addr);
        report_cmdline(bp);
        fact_hex("loadflags", bp.hdr.loadflags);
        fact_hex("xloadflags", bp.hdr.xloadflags);
        fact_hex("sentinel", bp.sentinel);
        fact_hex("type_of_loader", bp.hdr.type_of_loader);
        report_e820(bp);
        report_initrd(bp);
        fact_hex("acpi_rsdp_addr", bp.acpi_rsdp_addr);
        fact_hex("secure_boot", bp.secure_boot);
        report_efi(bp);
        report_efi_memory(bp, readable, put);
        report_event_log(bp, readable, put);
        report_random_seed(bp, readable, put);
        report_setup_stage(bp, put);
        report_screen_info(bp.screen_info);
        report_setup_data(bp);
        report_pci_roms(bp, readable, put);
    }
    // These facts do not depend on boot_params, so they are printed even when it is unmapped.
    report_com2();
    report_vga();
    report_rsdp_scan();
    fact_hex("cr4", read_cr4());
    fact_hex("efer", rdmsr(x86::MSR_EFER));
    descriptor_table idt = read_idtr();
    key("idt");
    put_hex(idt.base);
    put_char(',');
    put_hex(idt.limit);
    put_char('\n');

    // The result line goes out before the port write, which may end the run.
    if (failure) {
        put("PROBE result=fail reason=");
        put(failure);
        put_char('\n');
        outb(DEBUG_EXIT_PORT, DEBUG_EXIT_FAIL);
    } else {
        put("PROBE result=pass\n");
        outb(DEBUG_EXIT_PORT, DEBUG_EXIT_PASS);
    }
    // Reached if the port write did not stop the machine; the function must not return.
    halt_forever();
}
