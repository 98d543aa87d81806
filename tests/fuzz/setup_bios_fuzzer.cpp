// The setup stage's readers of BIOS answers on the fake PC, against a BIOS
// whose every answer comes from the input: the memory map (INT 15h E820h,
// E801h, 88h), the disk probe (INT 13h extensions, drive parameters, legacy
// geometry, first sectors) and the VESA card (controller block, mode list,
// mode information, mode set).
//
// Input: a 30-byte head, then three answer streams one after the other.
//   [0] flags: bit 0 the E820 service repeats its last answer once its
//       stream is used up (else it answers with carry); bit 1 the loader's
//       heap bit (CAN_USE_HEAP); bits 2-3 the command line ("", "edd=skipmbr",
//       "edd=off", "quiet"); bit 4 the video heap starts at an odd offset
//   [1..2] length of the E820 stream, [3..4] length of the disk stream (the
//       VESA stream is the rest)
//   [5..6] heap_end_ptr, [7..8] bytes of video heap
//   [9..25] the E801h answer: EAX, EBX, ECX, EDX, then a byte whose bit 0 is
//       carry; [26..29] the 88h answer's EAX
// Every answer takes its bytes from its own stream in call order; a used-up
// stream reads as zeros.
//
// Checked, for each reader, against what the BIOS answered: the calls carry
// the registers the services take; the E820 walk makes at most 128 calls,
// stops on carry, on a continuation value of 0 or with a full table, drops
// everything on an answer without "SMAP", and stores each accepted buffer as
// the BIOS left it; alt_mem_k and ext_mem_k are the sizes the E801h and 88h
// answers give; the disk records are those of the first six drives whose
// extensions check passed, each as the BIOS answered it, and the MBR reads go
// to the first aligned buffer after the data of the sector's size (512 bytes
// at least) that fits below heap_end_ptr, cleared, with the signature and
// boot flag taken from the sector, zeros where it is shorter; the VESA walk
// reads the list word by word from where the controller block points and
// never past that segment's end, ends on 0xffff, a full heap or the
// segment's end, and lists exactly the modes whose answers qualify; a mode
// set records the answered mode information. Nothing else of the boot
// parameters changes.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fake_setup_arch.h"
#include "fuzz_support.h"
#include "video.h"

namespace {

struct stream {
    const uint8_t* data;
    size_t size;
    bool empty() const { return size == 0; }
    void bytes(void* dst, size_t n) {
        const size_t k = n < size ? n : size;
        memcpy(dst, data, k);
        memset(static_cast<uint8_t*>(dst) + k, 0, n - k);
        data += k;
        size -= k;
    }
    uint8_t u8() {
        uint8_t v;
        bytes(&v, 1);
        return v;
    }
    uint16_t u16() {
        uint16_t v;
        bytes(&v, 2);
        return v;
    }
    uint32_t u32() {
        uint32_t v;
        bytes(&v, 4);
        return v;
    }
};

uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
void set_carry(bios_registers& r, bool on) { r.eflags = on ? r.eflags | EFLAGS_CF : r.eflags & ~EFLAGS_CF; }

constexpr uint32_t DATA_END = 0x5a00;  // the fake's end of the zero-initialised data
constexpr uint32_t CMDLINE = 0x20000;

// ---- memory map ----

struct e820_answer {
    bool carry, smap;
    uint32_t ebx_in, ebx_out;
    boot::boot_e820_entry buffer;  // as the BIOS left it
};

void memory_map(stream& s, bool repeat, const uint8_t* e801, const uint8_t* ext) {
    std::vector<e820_answer> answers;
    unsigned e801_calls = 0, ext_calls = 0;
    uint32_t next_ebx = 0;
    uint8_t last[25] = {1};  // carry
    pc().bios = [&](uint8_t v, bios_registers& r) {
        check(v == BIOS_INT_SYSTEM, "a memory probe outside INT 15h");
        if (r.eax == 0xe820) {
            check(e801_calls == 0 && ext_calls == 0, "E820h after the other probes");
            check(answers.size() < boot::E820_TABLE_CAPACITY, "E820h called again with 128 entries stored");
            check(r.ecx == 20 && r.edx == SMAP_SIGNATURE && r.edi == low32(&e820_probe_buffer) && r.es == pc().ds,
                  "E820h without ECX 20, \"SMAP\" and ES:DI at the buffer");
            check(r.ebx == next_ebx, "E820h not continued with the returned EBX");
            // Answer: control byte, EBX, 20 buffer bytes.
            uint8_t a[25] = {1};  // carry once the stream is used up
            if (!s.empty())
                s.bytes(a, sizeof a);
            else if (repeat)
                memcpy(a, last, sizeof a);
            memcpy(last, a, sizeof a);
            const uint8_t ctl = a[0];
            e820_answer e{};
            e.carry = ctl & 1;
            e.smap = !(ctl & 2);
            e.ebx_in = r.ebx;
            memcpy(&e.ebx_out, a + 1, 4);
            if (ctl & 0x10) e.ebx_out = r.ebx;  // a BIOS stuck on one continuation value
            if (!(ctl & 4)) memcpy(&e820_probe_buffer, a + 5, 20);
            e.buffer = e820_probe_buffer;
            set_carry(r, e.carry);
            r.eax = e.smap ? SMAP_SIGNATURE : SMAP_SIGNATURE ^ (uint32_t(a[5]) << 24 | 1);
            r.ebx = e.ebx_out;
            if (ctl & 8) r.ecx = a[6], r.edx = ~r.edx, r.edi ^= 0x55, r.es ^= 0x1234;  // clobbered
            next_ebx = e.ebx_out;
            answers.push_back(e);
        } else if ((r.eax & 0xffff) == 0xe801) {
            check(++e801_calls == 1 && ext_calls == 0, "E801h not asked once after E820h");
            memcpy(&r.eax, e801, 4);
            memcpy(&r.ebx, e801 + 4, 4);
            memcpy(&r.ecx, e801 + 8, 4);
            memcpy(&r.edx, e801 + 12, 4);
            set_carry(r, e801[16] & 1);
        } else {
            check((r.eax & 0xff00) == 0x8800, "an unknown memory service");
            check(++ext_calls == 1, "88h asked twice");
            memcpy(&r.eax, ext, 4);
            set_carry(r, ext[0] & 1);  // not looked at
        }
    };
    const boot::boot_params before = setup_params;
    probe_memory_map();
    check(e801_calls == 1 && ext_calls == 1, "E801h or 88h not asked");

    boot::boot_params expect = before;
    // E820: the walk's end by the service's contract.
    unsigned count = 0;
    size_t used = 0;
    for (const e820_answer& e : answers) {
        ++used;
        if (e.carry) break;
        if (!e.smap) {
            count = 0;
            break;
        }
        expect.e820_table[count++] = e.buffer;
        if (e.ebx_out == 0 || count == boot::E820_TABLE_CAPACITY) break;
    }
    check(used == answers.size(), "E820h asked again after the walk's end");
    check(!answers.empty(), "E820h not asked");
    expect.e820_entries = static_cast<uint8_t>(count);

    // E801: AX KiB between 1 and 16 MiB (at most 15 MiB), BX 64 KiB blocks
    // above 16 MiB, counted only when the lower part is full; CX/DX take
    // precedence when either is non-zero.
    uint32_t eax, ebx, ecx, edx;
    memcpy(&eax, e801, 4);
    memcpy(&ebx, e801 + 4, 4);
    memcpy(&ecx, e801 + 8, 4);
    memcpy(&edx, e801 + 12, 4);
    uint32_t low = eax & 0xffff, high = ebx & 0xffff;
    if ((ecx & 0xffff) || (edx & 0xffff)) low = ecx & 0xffff, high = edx & 0xffff;
    if (!(e801[16] & 1) && low <= 15 * 1024) expect.alt_mem_k = low == 15 * 1024 ? low + high * 64 : low;
    uint16_t ext_k;
    memcpy(&ext_k, ext, 2);
    expect.screen_info.ext_mem_k = ext_k;
    check(memcmp(&expect, &setup_params, sizeof expect) == 0, "the memory map is not what the BIOS answered");
}

// ---- disks ----

struct drive_answers {
    bool checked = false, ok = false;
    boot::edd_info record{};  // what the probe should store
    unsigned calls = 0;
    bool read = false, read_ok = false;
    uint32_t buffer = 0, sector = 512;
    uint32_t signature = 0;
    uint16_t flag = 0;
};

void disks(stream& s, bool heap, unsigned option, uint16_t heap_end) {
    static const char* const lines[] = {"", "edd=skipmbr", "edd=off", "quiet"};
    setup_params.hdr.loadflags = heap ? boot::CAN_USE_HEAP : 0;
    setup_params.hdr.heap_end_ptr = heap_end;
    const char* line = lines[option];
    memcpy(&pc().memory[CMDLINE], line, strlen(line) + 1);
    setup_params.hdr.cmd_line_ptr = CMDLINE;
    const bool probe = option != 2, mbr = option != 1;

    drive_answers drives[16];
    int current = -1;
    pc().bios = [&](uint8_t v, bios_registers& r) {
        check(v == BIOS_INT_DISK, "a disk probe outside INT 13h");
        const uint32_t ax = r.eax & 0xffff, dl = r.edx & 0xff;
        check(dl >= 0x80 && dl <= 0x8f, "a drive number outside 0x80-0x8f");
        const int d = int(dl - 0x80);
        if (ax == 0x4100) {
            check(d == current + 1, "drives not probed once each in order");
            check((r.ebx & 0xffff) == 0x55aa, "AH=41h without BX 55AAh");
            current = d;
        }
        check(d == current, "a call for another drive than the one probed");
        drive_answers& dr = drives[d];
        check(++dr.calls <= 4, "more than four calls for one drive");
        const uint8_t c = s.u8();
        if (ax == 0x4100) {
            dr.checked = true;
            set_carry(r, c & 1);
            r.ebx = (c & 2) ? s.u32() : (s.u16() << 16 | 0xaa55);
            r.eax = s.u32();
            r.ecx = s.u32();
            dr.ok = !(c & 1) && (r.ebx & 0xffff) == 0xaa55;
            if (dr.ok) {
                dr.record.device = uint8_t(dl);
                dr.record.version = uint8_t(r.eax >> 8);
                dr.record.interface_support = uint16_t(r.ecx);
                dr.record.params.length = sizeof(boot::edd_device_params);
            }
        } else if (ax == 0x4800) {
            check(dr.ok, "AH=48h for a drive without extensions");
            check(dr.calls == 2, "AH=48h not right after AH=41h");
            check(r.ds == pc().ds, "AH=48h buffer not in the data segment");
            auto* p = static_cast<boot::edd_device_params*>(caller_stack_buffer(r.esi));
            check(p->length == sizeof *p, "AH=48h buffer length not 74");
            if (c & 1) {
                s.bytes(p, sizeof *p);
            } else if (!(c & 2)) {
                static const uint16_t sizes[] = {0, 512, 2048, 4096};
                p->bytes_per_sector = (c & 0x30) ? sizes[(c >> 4) & 3] : s.u16();
            }
            dr.record.params = *p;
            set_carry(r, c & 4);  // not looked at
        } else if (ax >> 8 == 0x08) {
            check(dr.ok && dr.calls == 3, "AH=08h not after AH=48h");
            check(r.es == 0 && (r.edi & 0xffff) == 0, "AH=08h without ES:DI 0:0");
            set_carry(r, c & 1);
            r.ecx = s.u32();
            r.edx = s.u32();
            if (!(c & 1)) {
                const uint8_t ch = uint8_t(r.ecx >> 8), cl = uint8_t(r.ecx);
                dr.record.legacy_max_cylinder = uint16_t(ch | (cl & 0xc0) << 2);
                dr.record.legacy_max_head = uint8_t(r.edx >> 8);
                dr.record.legacy_sectors_per_track = cl & 0x3f;
            }
        } else {
            check(ax == 0x0201, "an unknown disk service");
            check(!dr.read, "a first sector read twice");
            check((r.ecx & 0xffff) == 1 && (r.edx & 0xff00) == 0 && r.es == pc().ds,
                  "read not of cylinder 0, head 0, sector 1 into the data segment");
            dr.read = true;
            dr.buffer = r.ebx & 0xffff;
            const uint16_t bps = dr.ok ? dr.record.params.bytes_per_sector : 0;
            dr.sector = bps ? bps : 512;
            const uint32_t at = pc().linear(r.es, dr.buffer);
            const uint32_t span = dr.sector < 512 ? 512 : dr.sector;
            for (uint32_t i = 0; i < span; ++i) check(pc().memory[at + i] == 0, "sector buffer not cleared");
            dr.read_ok = !(c & 1);
            set_carry(r, c & 1);
            // The drive's sector, of the size it reported.
            const uint8_t fill = s.u8();
            const uint32_t sig = s.u32();
            const uint16_t flag = (c & 2) ? s.u16() : 0xaa55;
            for (uint32_t i = 0; i < dr.sector; ++i) pc().memory[at + i] = fill;
            for (uint32_t i = 0; i < 4 && 0x1b8 + i < dr.sector; ++i)
                pc().memory[at + 0x1b8 + i] = uint8_t(sig >> 8 * i);
            for (uint32_t i = 0; i < 2 && 0x1fe + i < dr.sector; ++i)
                pc().memory[at + 0x1fe + i] = uint8_t(flag >> 8 * i);
            // What sits at the signature's and the flag's offsets now: the
            // sector, then zeros up to 512 bytes.
            memcpy(&dr.signature, &pc().memory[at + 0x1b8], 4);
            memcpy(&dr.flag, &pc().memory[at + 0x1fe], 2);
        }
    };
    const boot::boot_params before = setup_params;
    probe_disks();

    boot::boot_params expect = before;
    check(current == (probe ? 15 : -1), probe ? "not every drive probed" : "drives probed with edd=off");
    const uint32_t seg_base = uint32_t(pc().ds) << 4;
    for (unsigned d = 0; d < 16 && probe; ++d) {
        const drive_answers& dr = drives[d];
        if (dr.ok && expect.eddbuf_entries < boot::EDD_MAX_ENTRIES) expect.eddbuf[expect.eddbuf_entries++] = dr.record;
        // The first address after the data whose linear address is a
        // multiple of the buffer's size, the sector's or 512 bytes when that
        // is shorter; the read needs it below heap_end_ptr.
        const uint16_t bps = dr.ok ? dr.record.params.bytes_per_sector : 0;
        const uint32_t size = bps > 512 ? bps : 512;
        const uint32_t buffer = (seg_base + DATA_END + size - 1) / size * size - seg_base;
        const bool fits = buffer + size <= heap_end;
        check(dr.read == (mbr && heap && fits),
              dr.read ? "a first sector read without room" : "a first sector not read");
        if (!dr.read) continue;
        check(dr.buffer == buffer, "the sector buffer is not the first aligned one after the data");
        if (!dr.read_ok) continue;
        expect.edd_mbr_sig_buffer[d] = dr.signature;
        if (dr.flag == 0xaa55) expect.edd_mbr_sig_buf_entries = uint8_t(d + 1);
    }
    check(memcmp(&expect, &setup_params, sizeof expect) == 0, "the disk records are not what the BIOS answered");
}

// ---- VESA ----

struct vesa_event {
    bool call;        // a mode information call, else a list read
    uint16_t value;   // the number asked for, or the word read
    uint16_t offset;  // of a read
    bool qualifies;   // of a call: the answer makes a table entry
    video_mode_entry entry;
};

void vesa(stream& s, bool odd_heap, uint16_t heap_bytes) {
    setup_heap_ptr = DATA_END + (odd_heap ? 1 : 0);
    const uint32_t heap_room = heap_bytes % (0xfe00 - DATA_END);
    setup_heap_end = setup_heap_ptr + heap_room;
    const uint32_t table_at = (setup_heap_ptr + 1) & ~1u;

    std::vector<vesa_event> events;
    bool controller_ok = false, listing = true;
    uint16_t list_seg = 0, list_off = 0;
    uint32_t mode_calls = 0;
    pc().on_read = [&](uint16_t seg, uint16_t off, unsigned width) {
        if (!listing || seg == 0) return;  // the BIOS data area
        check(controller_ok, "a mode list read without a valid controller block");
        check(seg == list_seg && width == 2, "a read outside the mode list's segment");
        check(off >= list_off && off + 2u <= 0x10000, "a read before the list or past its segment");
        uint16_t w;
        memcpy(&w, &pc().memory[pc().linear(seg, off)], 2);
        events.push_back({false, w, off, false, {}});
    };
    pc().bios = [&](uint8_t v, bios_registers& r) {
        check(v == BIOS_INT_VIDEO, "a VESA call outside INT 10h");
        const uint32_t ax = r.eax & 0xffff;
        check(listing, "a BIOS call after the walk");
        if (ax == 0x4f00) {
            check(r.edi == low32(&vbe_controller_info) && r.es == pc().ds, "4F00h without ES:DI at the block");
            check(events.empty() && mode_calls == 0, "4F00h asked twice");
            const uint8_t c = s.u8();
            r.eax = (c & 1) ? s.u32() : (s.u16() << 16 | 0x004f);
            vbe_controller_info.signature = (c & 2) ? s.u32() : 0x41534556;
            vbe_controller_info.version = (c & 4) ? s.u16() : 0x0300;
            vbe_controller_info.capabilities = s.u32();
            list_off = s.u16();
            list_seg = uint16_t(0x2000 + s.u16() % 0xe000);  // clear of the data segment and the heap
            vbe_controller_info.mode_list_off = list_off;
            vbe_controller_info.mode_list_seg = list_seg;
            vbe_controller_info.total_memory = s.u16();
            controller_ok = (r.eax & 0xffff) == 0x004f && vbe_controller_info.signature == 0x41534556 &&
                            vbe_controller_info.version >= 0x0102;
            // The list: up to 255 words, then 0xffff unless bit 3. The rest
            // of the segment holds one word (bit 5: from the input, else a
            // number the walk skips without a call).
            const unsigned n = s.u8();
            const uint16_t filler = (c & 0x20) ? s.u16() : 0x0200;
            if (c & 8) {
                uint8_t* from = &pc().memory[pc().linear(list_seg, list_off)];
                const size_t n_bytes = 0x10000 - list_off;
                memcpy(from, &filler, n_bytes < 2 ? n_bytes : 2);
                for (size_t done = 2; done < n_bytes; done *= 2)
                    memcpy(from + done, from, n_bytes - done < done ? n_bytes - done : done);
            }
            uint32_t at = pc().linear(list_seg, list_off);
            for (unsigned i = 0; i < n && at + 1 < pc().memory.size(); ++i, at += 2) {
                const uint16_t m = (c & 0x10) ? s.u16() : s.u8();
                pc().memory[at] = uint8_t(m), pc().memory[at + 1] = uint8_t(m >> 8);
            }
            if (!(c & 8) && at + 1 < pc().memory.size()) pc().memory[at] = pc().memory[at + 1] = 0xff;
            return;
        }
        check(ax == 0x4f01, "an unknown VESA call while listing");
        check(controller_ok, "4F01h after a refused controller block");
        check(r.edi == low32(&vbe_mode_info) && r.es == pc().ds, "4F01h without ES:DI at the block");
        check(++mode_calls <= 0x8000, "more 4F01h calls than the list's segment holds");
        static const vbe_mode_info_block zero{};
        check(memcmp(&vbe_mode_info, &zero, sizeof zero) == 0, "mode information not cleared");
        const uint8_t c = s.u8();
        vbe_mode_info.attributes = s.u16();
        vbe_mode_info.x_resolution = s.u16();
        vbe_mode_info.y_resolution = s.u16();
        vbe_mode_info.planes = (c & 2) ? s.u8() : 1;
        vbe_mode_info.bits_per_pixel = s.u8();
        vbe_mode_info.memory_model = (c & 4) ? s.u8() : 6;
        r.eax = (c & 1) ? 0x014f : 0x004f;
        const vbe_mode_info_block& b = vbe_mode_info;
        const bool ok = !(c & 1);
        const bool text = (b.attributes & 0x15) == 0x05;
        const bool graphics =
            (b.attributes & 0x99) == 0x99 && (b.memory_model == 4 || b.memory_model == 6) && b.planes == 1;
        const uint16_t number = uint16_t(r.ecx);
        events.push_back(
            {true,
             number,
             0,
             ok && (text || graphics),
             {uint16_t(number + 0x200), b.x_resolution, b.y_resolution, uint16_t(text ? 0 : b.bits_per_pixel)}});
    };
    const int count = vesa_probe_card();
    listing = false;

    // The walk by the list's contract, over what was read and asked.
    std::vector<video_mode_entry> expect;
    uint32_t room = setup_heap_end > table_at ? setup_heap_end - table_at : 0;
    uint32_t next = list_off;
    bool ended = false;
    size_t i = 0;
    while (i < events.size()) {
        const vesa_event& e = events[i++];
        check(!e.call, "4F01h for a number not read from the list");
        check(e.offset == next, "the mode list not read word by word");
        next += 2;
        if (e.value == 0xffff || room < sizeof(video_mode_entry)) {
            ended = true;
            break;
        }
        if (e.value & 0xfe00) continue;
        check(i < events.size() && events[i].call && events[i].value == e.value, "a listed number not asked for");
        const vesa_event& a = events[i++];
        if (!a.qualifies) continue;
        expect.push_back(a.entry);
        room -= sizeof(video_mode_entry);
    }
    check(i == events.size(), "the mode list read on after its end");
    if (controller_ok && !ended) check(next + 2 > 0x10000, "the walk stopped inside the list");
    if (!controller_ok) check(events.empty() && count == 0, "modes listed from a refused controller block");
    check(count == int(expect.size()), "not the number of modes that qualify");
    check(video_cards[1].modes == setup_heap_pointer(table_at), "the mode table not at the aligned heap start");
    check(setup_heap_ptr == table_at + expect.size() * sizeof(video_mode_entry), "heap not taken by the table");
    check(setup_heap_ptr <= setup_heap_end || expect.empty(), "the mode table beyond the heap");
    for (size_t k = 0; k < expect.size(); ++k) {
        const video_mode_entry& got = video_cards[1].modes[k];
        check(got.id == expect[k].id && got.cols == expect[k].cols && got.rows == expect[k].rows &&
                  got.depth == expect[k].depth,
              "a mode entry differs from its answer");
    }

    // A mode set: a listed entry or a number of the direct range.
    pc().on_read = nullptr;
    const uint8_t pick = s.u8();
    video_mode_entry direct = {uint16_t(0x200 + (s.u16() & 0x1ff)), 0, 0, 0};
    video_mode_entry* entry = (pick & 1) && count > 0 ? &video_cards[1].modes[(pick >> 1) % count] : &direct;
    const video_mode_entry chosen = *entry;
    const uint16_t v = uint16_t(chosen.id - 0x200);
    vbe_mode_info_block answer{};
    bool info_ok = false, set_ok = false, dac_asked = false, dac_ok = false, pm_asked = false, pm_ok = false;
    uint8_t dac_width = 0;
    uint16_t pm_seg = 0, pm_off = 0;
    enum { none, text, graphics } kind = none;
    unsigned step = 0;
    pc().bios = [&](uint8_t vec, bios_registers& r) {
        check(vec == BIOS_INT_VIDEO, "a VESA call outside INT 10h");
        const uint32_t ax = r.eax & 0xffff;
        const uint8_t c = s.u8();
        const bool ok = !(c & 1);
        if (ax == 0x4f01) {
            check(step++ == 0, "4F01h not first");
            check((r.ecx & 0xffff) == v && r.edi == low32(&vbe_mode_info), "4F01h not for the chosen mode");
            s.bytes(&answer, 0x2c);
            vbe_mode_info = answer;
            r.eax = ok ? 0x004f : 0x024f;
            info_ok = ok;
            if ((answer.attributes & 0x15) == 0x05)
                kind = text;
            else if ((answer.attributes & 0x99) == 0x99)
                kind = graphics;
        } else if (ax == 0x4f02) {
            check(step++ == 1 && info_ok && kind != none, "4F02h without a usable mode");
            check((r.ebx & 0xffff) == (v | (kind == graphics ? 0x4000 : 0)), "4F02h not for the chosen mode");
            r.eax = ok ? 0x004f : 0x034f;
            set_ok = ok;
        } else if (ax == 0x4f08) {
            check(set_ok && kind == graphics && answer.bits_per_pixel <= 8 && (vbe_controller_info.capabilities & 1),
                  "4F08h without a palette mode of a switchable DAC");
            check((r.ebx & 0xff00) == 0x0800 && !dac_asked, "4F08h not asking once for 8 bits");
            dac_asked = true;
            r.eax = ok ? 0x004f : 0x014f;
            r.ebx = s.u32();
            dac_ok = ok;
            dac_width = uint8_t(r.ebx >> 8);
        } else {
            check(ax == 0x4f0a && set_ok && kind == graphics && !pm_asked, "an unknown VESA call in a mode set");
            pm_asked = true;
            r.eax = ok ? 0x004f : 0x014f;
            r.es = s.u16();
            r.edi = s.u32();
            pm_ok = ok;
            pm_seg = r.es;
            pm_off = uint16_t(r.edi);
        }
    };
    const boot::boot_params before = setup_params;
    const int result = vesa_set_mode_entry(entry);
    const bool done = info_ok && kind != none && set_ok;
    check(result == (done ? 0 : -1), done ? "a mode set reported failed" : "a failed mode set reported done");
    boot::boot_params expect_params = before;
    if (done && kind == graphics) {
        boot::screen_info& si = expect_params.screen_info;
        si.orig_video_isVGA = 0x23;
        si.vesa_attributes = answer.attributes;
        si.lfb_linelength = answer.bytes_per_line;
        si.lfb_width = answer.x_resolution;
        si.lfb_height = answer.y_resolution;
        si.lfb_depth = answer.bits_per_pixel;
        si.pages = answer.image_pages;
        si.lfb_base = answer.lfb_address;
        si.lfb_size = vbe_controller_info.total_memory;
        uint8_t colour[8];
        memcpy(colour, answer.colour, 8);
        if (answer.bits_per_pixel <= 8) {
            const uint8_t width = dac_ok ? dac_width : 6;
            for (unsigned k = 0; k < 8; k += 2) colour[k] = width, colour[k + 1] = 0;
        }
        memcpy(&si.red_size, colour, 8);
        if (pm_ok) si.vesapm_seg = pm_seg, si.vesapm_off = pm_off;
        check(graphics_mode_active == 1, "graphics mode not marked active");
    } else if (done) {
        check(graphics_mode_active == 0 && forced_cols == chosen.cols && forced_rows == chosen.rows &&
                  screen_restore_needed == 1,
              "a text mode not forced to the entry's size");
    }
    if (done && kind == graphics) check(pm_asked, "4F0Ah not asked");
    check(memcmp(&expect_params, &setup_params, sizeof expect_params) == 0,
          "screen_info is not what the mode answer gave");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t HEAD = 30;
    if (size < HEAD) return 0;
    uint16_t e820_len, disk_len, heap_end, video_heap;
    memcpy(&e820_len, data + 1, 2);
    memcpy(&disk_len, data + 3, 2);
    memcpy(&heap_end, data + 5, 2);
    memcpy(&video_heap, data + 7, 2);
    const uint8_t flags = data[0];
    size_t at = HEAD;
    const size_t e820_n = e820_len < size - at ? e820_len : size - at;
    stream e820{data + at, e820_n};
    at += e820_n;
    const size_t disk_n = disk_len < size - at ? disk_len : size - at;
    stream disk{data + at, disk_n};
    at += disk_n;
    stream video{data + at, size - at};

    reset_fake_pc();
    reset_setup_state();
    memory_map(e820, flags & 1, data + 9, data + 26);
    disks(disk, flags & 2, (flags >> 2) & 3, heap_end);
    vesa(video, flags & 0x10, video_heap);
    return 0;
}
