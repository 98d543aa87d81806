// The stage-2 #VC handler's GHCB exits (RDTSC, RDTSCP, CPUID without a
// table, port I/O with its string forms) against an exit code, an
// instruction at RIP and a hypervisor whose every answer comes from the
// input: in an encrypted guest the exit code of a #VC and the answers in
// the GHCB are the hypervisor's to choose.
//
// Input: the exit-code choice byte (the codes the handler treats apart and
// codes it must refuse, else the next u32, with bit 0 of the choice adding
// high bits), the raw u32, an instruction-form byte and 15 instruction
// bytes, the guest registers, then one answer of ANSWER_INPUT bytes per
// round (a REP string transfer left incomplete raises #VC again, up to
// ROUNDS times).
//
// Instruction form: bit 7 takes the 15 bytes as they are; else bits 3:0
// give a count of legacy prefixes picked from the bytes, bits 5:4 add a
// REX, REX2 or VEX prefix from the next byte, bit 6 puts the 5-byte
// emulation prefix in front, then an opcode picked by the next byte and
// the rest of the bytes after it (immediate and whatever follows).
//
// Answer: a flag byte (bits 3:0: rax, rbx, rcx, rdx come back valid;
// bit 4: sw_exit_info_1 from the input, bit 7 adding high bits that carry
// nothing; bit 5: sw_exit_info_2 from the input, bit 6: other valid bits
// set at random), rax, rbx, rcx, rdx (u64 each), sw_exit_info_1 (u32),
// sw_exit_info_2 (u64) and a seed byte for the shared buffer's contents.
// Without an answer left the hypervisor answers well, all registers valid.
//
// Checked against a model of the instructions written apart from the
// decoder: each exit offers exactly its fields with the values the
// instruction defines (the IOIO exit information, the data sent and its
// count); an exit code the handler does not support, an instruction that
// is not the one the exit code names (another opcode, an emulation, REX2 or
// VEX prefix, or more than 15 bytes), an answer marked as an error or one
// lacking a register the instruction needs ends in the (0, 0) termination
// request and in no other exit after it, with every register and all guest
// memory as before (a refused instruction reaches no exit at all);
// otherwise exactly the registers the instruction defines change, sized
// and zero-extended as it defines them, memory changes only in the
// elements an INS names (with the hypervisor's data), RIP advances by the
// instruction's length, and a REP string transfer stays on its instruction
// until its count register runs out.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "decompressor/early_exceptions.h"
#include "decompressor/guest/sev.h"
#include "decompressor/guest/vc_handler.h"
#include "decompressor/insn/insn_decoder.h"
#include "fake_arch.h"
#include "fuzz_support.h"
#include "x86/registers.h"

namespace {

constexpr size_t HEADER_INPUT = 64;
constexpr size_t ANSWER_INPUT = 46;
constexpr int ROUNDS = 3;
constexpr size_t PAGE = 4096;
// Guest memory the string forms walk: seven pages below 4 GiB (a 32-bit
// address size names only those) with guard pages around; the pointers
// start in the middle page, so three batches of 2032 bytes either way stay
// inside.
constexpr size_t AREA_PAGES = 7;
constexpr size_t AREA = AREA_PAGES * PAGE;
constexpr size_t SHARED = sizeof(boot::ghcb{}.shared_buffer);

uint64_t le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

uint64_t mix(uint64_t* s) {
    uint64_t z = (*s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

struct memory {
    uint8_t* area;  // AREA bytes, guarded, below 4 GiB
    uint8_t* code;  // 15 bytes that end at a guard page
};

const memory& guest_memory() {
    static const memory m = [] {
        const size_t len = (AREA_PAGES + 2) * PAGE;
        void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        check(p != MAP_FAILED, "no memory below 4 GiB");
        auto* base = static_cast<uint8_t*>(p);
        check(mprotect(base + PAGE, AREA, PROT_READ | PROT_WRITE) == 0, "mprotect");
        void* c = mmap(nullptr, 2 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        check(c != MAP_FAILED, "no code page");
        auto* code = static_cast<uint8_t*>(c);
        check(mprotect(code, PAGE, PROT_READ | PROT_WRITE) == 0, "mprotect");
        return memory{base + PAGE, code + PAGE - boot::INSN_MAX_LENGTH};
    }();
    return m;
}

// --- The instructions, written from the architecture ------------------------

enum class verdict {
    refuse,   // the handler must terminate before any exit
    emulate,  // the handler must emulate it as described
    either,   // a valid form the handler may refuse, else emulates as described
};

enum class kind { none, rdtsc, rdtscp, cpuid, io };

struct instruction {
    verdict v = verdict::refuse;
    kind k = kind::none;
    unsigned length = 0;
    // Port I/O.
    uint8_t opcode = 0;
    uint8_t port_imm = 0;
    bool opnd16 = false, rex_w = false, addr32 = false, rep = false;
};

bool legacy_prefix(uint8_t b) {
    switch (b) {
        case 0x26:
        case 0x2e:
        case 0x36:
        case 0x3e:
        case 0x64:
        case 0x65:
        case 0x66:
        case 0x67:
        case 0xf0:
        case 0xf2:
        case 0xf3: return true;
        default: return false;
    }
}

bool io_opcode(uint8_t b) { return (b >= 0x6c && b <= 0x6f) || (b >= 0xe4 && b <= 0xe7) || (b >= 0xec && b <= 0xef); }

// What the bytes are for the given exit code.
instruction classify(const uint8_t* b, uint64_t exit_code) {
    instruction in;
    static const uint8_t emulation[2][5] = {{0x0f, 0x0b, 'k', 'v', 'm'}, {0x0f, 0x0b, 'x', 'e', 'n'}};
    // UD2 with a signature: the instruction at RIP is UD2, whatever follows.
    if (memcmp(b, emulation[0], 5) == 0 || memcmp(b, emulation[1], 5) == 0) return in;
    size_t i = 0;
    bool seen[256] = {};
    unsigned distinct = 0;
    bool segment_fs_gs = false, lock = false, dropped_rex = false;
    for (; i < 15; ++i) {
        if ((b[i] & 0xf0) == 0x40) {
            // A REX counts only right before the opcode; before another
            // prefix the processor drops it (the decoder need not follow).
            if (i + 1 < 15 && (legacy_prefix(b[i + 1]) || (b[i + 1] & 0xf0) == 0x40)) {
                dropped_rex = true;
                continue;
            }
            break;
        }
        if (!legacy_prefix(b[i])) break;
        if (!seen[b[i]]) ++distinct;
        seen[b[i]] = true;
        segment_fs_gs = segment_fs_gs || b[i] == 0x64 || b[i] == 0x65;
        lock = lock || b[i] == 0xf0;
    }
    if (i == 15) return in;  // more than 15 bytes
    // REX2 and VEX (EVEX) never encode these instructions.
    if (b[i] == 0xd5 || b[i] == 0xc4 || b[i] == 0xc5 || b[i] == 0x62) return in;
    if ((b[i] & 0xf0) == 0x40) {
        in.rex_w = b[i] & 8;
        ++i;
        if (i == 15) return in;
    }
    in.opnd16 = seen[0x66];
    in.addr32 = seen[0x67];
    in.rep = seen[0xf2] || seen[0xf3];
    const size_t op = i;
    unsigned opcode_len = 0;
    switch (exit_code) {
        case boot::SVM_EXIT_RDTSC:
            if (b[op] == 0x0f && op + 1 < 15 && b[op + 1] == 0x31) opcode_len = 2, in.k = kind::rdtsc;
            break;
        case boot::SVM_EXIT_RDTSCP:
            if (b[op] == 0x0f && op + 2 < 15 && b[op + 1] == 0x01 && b[op + 2] == 0xf9)
                opcode_len = 3, in.k = kind::rdtscp;
            break;
        case boot::SVM_EXIT_CPUID:
            if (b[op] == 0x0f && op + 1 < 15 && b[op + 1] == 0xa2) opcode_len = 2, in.k = kind::cpuid;
            break;
        case boot::SVM_EXIT_IOIO:
            if (io_opcode(b[op])) {
                in.k = kind::io;
                in.opcode = b[op];
                opcode_len = (b[op] & 0xfc) == 0xe4 ? 2 : 1;
                if (opcode_len == 2 && op + 1 < 15) in.port_imm = b[op + 1];
            }
            break;
        default: break;
    }
    if (in.k == kind::none || op + opcode_len > 15) {
        in.k = kind::none;
        return in;
    }
    in.length = static_cast<unsigned>(op + opcode_len);
    // Forms the decoder may not take apart the processor's way (more than
    // four distinct prefixes, a dropped REX), prefixes that make a 0f-map
    // opcode another instruction or the instruction invalid (LOCK), and FS
    // or GS overrides of OUTS, whose segment base the handler does not add.
    const bool mandatory = in.k != kind::io && (seen[0x66] || seen[0xf2] || seen[0xf3]);
    const bool outs = in.k == kind::io && (in.opcode == 0x6e || in.opcode == 0x6f);
    const bool odd = distinct > 4 || dropped_rex || mandatory || lock || (outs && segment_fs_gs);
    in.v = odd ? verdict::either : verdict::emulate;
    return in;
}

// The instruction bytes of a structured form.
void build(const uint8_t* in, uint8_t form, uint8_t* out) {
    static const uint8_t prefixes[] = {0x66, 0x67, 0xf2, 0xf3, 0x2e, 0x36, 0x3e, 0x26, 0x64, 0x65, 0xf0};
    struct op {
        uint8_t n;
        uint8_t b[3];
    };
    static const op opcodes[] = {
        {1, {0xec}},       {1, {0xed}},
        {1, {0xee}},       {1, {0xef}},
        {1, {0xe4}},       {1, {0xe5}},
        {1, {0xe6}},       {1, {0xe7}},
        {1, {0x6c}},       {1, {0x6d}},
        {1, {0x6e}},       {1, {0x6f}},
        {2, {0x0f, 0x31}}, {3, {0x0f, 0x01, 0xf9}},
        {2, {0x0f, 0xa2}}, {3, {0x0f, 0x01, 0xf8}},
        {2, {0x0f, 0x30}}, {2, {0x0f, 0x32}},
        {2, {0x0f, 0x33}}, {1, {0x90}},
        {2, {0x8b, 0x07}}, {2, {0x89, 0x07}},
        {1, {0xa4}},       {3, {0x0f, 0x01, 0xd9}},
        {2, {0x0f, 0x09}}, {2, {0x0f, 0x0b}},
        {1, {0xcc}},
    };
    uint8_t bytes[32];
    size_t n = 0, used = 0;
    if (form & 0x40) {
        static const uint8_t emulation[5] = {0x0f, 0x0b, 'k', 'v', 'm'};
        memcpy(bytes, emulation, 5);
        n = 5;
    }
    for (unsigned p = 0; p < (form & 0xf); ++p) bytes[n++] = prefixes[in[used++] % sizeof prefixes];
    const uint8_t extra = in[used++];
    switch ((form >> 4) & 3) {
        case 1: bytes[n++] = 0x40 | (extra & 0xf); break;
        case 2:
            bytes[n++] = 0xd5;
            bytes[n++] = extra;
            break;
        case 3:
            bytes[n++] = 0xc5;
            bytes[n++] = extra;
            break;
        default: break;
    }
    const op& o = opcodes[in[used++] % (sizeof opcodes / sizeof opcodes[0])];
    for (unsigned k = 0; k < o.n; ++k) bytes[n++] = o.b[k];
    while (n < 15 && used < 15) bytes[n++] = in[used++];
    while (n < 15) bytes[n++] = 0x90;
    memcpy(out, bytes, 15);
}

uint64_t exit_code_of(const uint8_t* data) {
    static const uint64_t codes[] = {
        boot::SVM_EXIT_RDTSC,
        boot::SVM_EXIT_RDTSCP,
        boot::SVM_EXIT_CPUID,
        boot::SVM_EXIT_IOIO,
        boot::SVM_EXIT_IOIO,
        boot::SVM_EXIT_IOIO,
        0x7c,        // MSR
        0x80000001,  // MMIO read
        0x80000002,  // MMIO write
        0x81,        // VMMCALL
        0x89,        // WBINVD
        0x6f,        // RDPMC
        0x37,        // DR7 write
        0x76,        // INVD
        0x40,
        0x4d,
        0x4e,
        0x5f,        // exception intercepts
        0x400,       // nested page fault
        0x80000010,  // page-state change
        0x8000fffe,  // termination
    };
    constexpr size_t n = sizeof codes / sizeof codes[0];
    const uint8_t choice = data[0];
    if (choice < 2 * n) return codes[choice % n];
    uint64_t code = le(data + 1, 4);
    if (choice & 1) code |= uint64_t{choice} << 40;
    return code;
}

// --- The hypervisor -----------------------------------------------------------

struct answer {
    uint8_t flags;
    uint64_t rax, rbx, rcx, rdx;
    uint64_t info1, info2;
    uint8_t buffer_seed;
};

answer answer_at(const uint8_t* p, bool present, int round) {
    if (!present)
        return answer{0x0f, 0x1111111100000000ull + round, 0x2222, 0x3333, 0x4444, 0, 0, static_cast<uint8_t>(round)};
    answer a{};
    a.flags = p[0];
    a.rax = le(p + 1, 8);
    a.rbx = le(p + 9, 8);
    a.rcx = le(p + 17, 8);
    a.rdx = le(p + 25, 8);
    a.info1 = (a.flags & 0x10) ? le(p + 33, 4) : 0;
    if (a.flags & 0x80) a.info1 |= 0xabcd000000000000ull;
    a.info2 = (a.flags & 0x20) ? le(p + 37, 8) : 0;
    a.buffer_seed = p[45];
    return a;
}

uint8_t buffer_byte(uint8_t seed, size_t i) { return static_cast<uint8_t>(seed * 29 + i * 7 + (i >> 8)); }

// One exit as the model expects the guest to offer it.
struct expected_exit {
    uint64_t code = 0, info1 = 0, info2 = 0;
    std::vector<uint32_t> fields;  // beyond the three of every exit
    uint64_t rax = 0, rcx = 0, xcr0 = 0;
    std::vector<uint8_t> sent;  // OUTS: the shared buffer's first bytes
};

struct hypervisor {
    const expected_exit* want = nullptr;
    answer reply{};
    int exits = 0;
    bool terminated = false;
    uint64_t term = 0;

    void exit() {
        const uint64_t v = fake::msr(x86::MSR_GHCB);
        check(!terminated, "an exit after the termination request");
        if ((v & boot::GHCB_MSR_INFO_MASK) == boot::GHCB_MSR_TERM_REQ) {
            terminated = true;
            term = v;
            return;
        }
        check(v == boot::ghcb_address(&boot::boot_ghcb_page), "an exit through something else than the GHCB");
        check(want != nullptr, "an exit the instruction does not call for");
        check(++exits == 1, "more than one exit for one #VC");
        boot::ghcb* g = &boot::boot_ghcb_page;
        check(g->ghcb_usage == 0 && g->protocol_version == boot::ghcb_protocol_version, "GHCB usage or version");
        check(boot::ghcb_get(g, boot::GHCB_SW_EXIT_CODE) == want->code, "not the exit code of the instruction");
        check(boot::ghcb_get(g, boot::GHCB_SW_EXIT_INFO_1) == want->info1, "not the exit information");
        check(boot::ghcb_get(g, boot::GHCB_SW_EXIT_INFO_2) == want->info2, "not the second exit-information word");
        // Exactly the fields of this exit are offered: none left from the
        // last answer.
        std::vector<uint32_t> fields = want->fields;
        fields.push_back(boot::GHCB_SW_EXIT_CODE);
        fields.push_back(boot::GHCB_SW_EXIT_INFO_1);
        fields.push_back(boot::GHCB_SW_EXIT_INFO_2);
        for (uint32_t bit = 0; bit < 128; ++bit) {
            bool listed = false;
            for (uint32_t f : fields) listed = listed || f / 8 == bit;
            check(boot::ghcb_is_valid(g, bit * 8) == listed,
                  "a field offered that the exit does not have, or one missing");
        }
        for (uint32_t f : want->fields) {
            if (f == boot::GHCB_RAX) check(boot::ghcb_get(g, f) == want->rax, "not the rax the exit sends");
            if (f == boot::GHCB_RCX) check(boot::ghcb_get(g, f) == want->rcx, "not the rcx the exit sends");
            if (f == boot::GHCB_XCR0) check(boot::ghcb_get(g, f) == want->xcr0, "not the XCR0 the exit sends");
            if (f == boot::GHCB_SW_SCRATCH)
                check(boot::ghcb_get(g, f) == reinterpret_cast<uintptr_t>(g->shared_buffer),
                      "the scratch area is not the shared buffer");
        }
        check(want->sent.empty() || memcmp(g->shared_buffer, want->sent.data(), want->sent.size()) == 0,
              "not the elements OUTS names");

        // The answer.
        memset(g->save.valid_bitmap, 0, sizeof g->save.valid_bitmap);
        if (reply.flags & 0x40)
            for (size_t i = 0; i < sizeof g->save.valid_bitmap; ++i)
                g->save.valid_bitmap[i] = buffer_byte(reply.buffer_seed, i * 13) & 0x5a;
        const uint32_t regs[4] = {boot::GHCB_RAX, boot::GHCB_RBX, boot::GHCB_RCX, boot::GHCB_RDX};
        const uint64_t values[4] = {reply.rax, reply.rbx, reply.rcx, reply.rdx};
        for (int i = 0; i < 4; ++i) {
            if (reply.flags & (1u << i))
                boot::ghcb_set(g, regs[i], values[i]);
            else
                g->save.quad[regs[i] / 8] = values[i];
        }
        for (size_t i = 0; i < SHARED; ++i) g->shared_buffer[i] = buffer_byte(reply.buffer_seed, i);
        boot::ghcb_set(g, boot::GHCB_SW_EXIT_INFO_1, reply.info1);
        boot::ghcb_set(g, boot::GHCB_SW_EXIT_INFO_2, reply.info2);
    }
};

// --- The model of one #VC ---------------------------------------------------------

struct outcome {
    expected_exit exit;                 // the one exit; code 0 for none
    std::vector<uint32_t> needs_valid;  // registers the answer must mark valid
    boot::pt_regs regs{};               // the registers after emulation
    std::vector<uint8_t> area;          // guest memory after emulation
};

void walk(uint64_t start, uint64_t i, unsigned size, bool down, bool addr32, uint64_t* at) {
    uint64_t a = down ? start - i * size : start + i * size;
    if (addr32) a &= 0xffffffffull;
    *at = a;
}

uint8_t* area_byte(const memory& m, std::vector<uint8_t>& shadow, uint64_t address) {
    const uint64_t base = reinterpret_cast<uintptr_t>(m.area);
    check(address >= base && address < base + AREA, "fuzzer: a walk outside the guest memory");
    return &shadow[address - base];
}

// What the emulation must do, from the registers and memory before it and
// the hypervisor's answer.
outcome model(const instruction& in, const boot::pt_regs& before, const std::vector<uint8_t>& area, const answer& reply,
              const memory& m) {
    outcome o;
    o.regs = before;
    o.area = area;
    o.regs.ip = before.ip + in.length;
    switch (in.k) {
        case kind::rdtsc:
        case kind::rdtscp:
            o.exit.code = in.k == kind::rdtsc ? boot::SVM_EXIT_RDTSC : boot::SVM_EXIT_RDTSCP;
            o.needs_valid = {boot::GHCB_RAX, boot::GHCB_RDX};
            o.regs.ax = reply.rax & 0xffffffff;
            o.regs.dx = reply.rdx & 0xffffffff;
            if (in.k == kind::rdtscp) {
                o.needs_valid.push_back(boot::GHCB_RCX);
                o.regs.cx = reply.rcx & 0xffffffff;
            }
            return o;
        case kind::cpuid:
            o.exit.code = boot::SVM_EXIT_CPUID;
            o.exit.fields = {boot::GHCB_RAX, boot::GHCB_RCX, boot::GHCB_XCR0};
            o.exit.rax = before.ax;
            o.exit.rcx = before.cx;
            o.exit.xcr0 = 1;  // CR4.OSXSAVE clear
            o.needs_valid = {boot::GHCB_RAX, boot::GHCB_RBX, boot::GHCB_RCX, boot::GHCB_RDX};
            o.regs.ax = reply.rax & 0xffffffff;
            o.regs.bx = reply.rbx & 0xffffffff;
            o.regs.cx = reply.rcx & 0xffffffff;
            o.regs.dx = reply.rdx & 0xffffffff;
            return o;
        case kind::io: break;
        case kind::none: return o;
    }

    const uint8_t op = in.opcode;
    const bool is_in = op == 0x6c || op == 0x6d || op == 0xe4 || op == 0xe5 || op == 0xec || op == 0xed;
    const bool string = op <= 0x6f;
    const unsigned size = (op & 1) == 0 ? 1 : (in.opnd16 && !in.rex_w) ? 2 : 4;
    const uint64_t port = (op & 0xfc) == 0xe4 ? in.port_imm : before.dx & 0xffff;
    uint64_t info = port << 16 | (is_in ? 1 : 0) | (string ? 4 : 0) | (in.rep ? 8 : 0);
    info |= size == 1 ? 0x10 : size == 2 ? 0x20 : 0x40;
    info |= in.addr32 ? 0x100 : 0x200;
    if (string && !is_in) info |= 3u << 10;
    o.exit.code = boot::SVM_EXIT_IOIO;
    o.exit.info1 = info;
    const uint64_t mask = size == 4 ? 0xffffffffull : size == 2 ? 0xffff : 0xff;

    if (!string) {
        o.exit.fields = {boot::GHCB_RAX};
        o.exit.rax = is_in ? 0 : before.ax & mask;
        if (is_in) {
            o.needs_valid = {boot::GHCB_RAX};
            // A 32-bit destination clears the upper half; AL and AX keep
            // the rest of RAX.
            o.regs.ax = (size == 4 ? 0 : before.ax & ~mask) | (reply.rax & mask);
        }
        return o;
    }

    const uint64_t count_mask = in.addr32 ? 0xffffffffull : ~uint64_t{0};
    const uint64_t requested = in.rep ? before.cx & count_mask : 1;
    const uint64_t count = requested < SHARED / size ? requested : SHARED / size;
    const bool down = before.flags & x86::FLAGS_DF;
    if (count == 0) {
        // A REP with nothing to move moves nothing and is done.
        o.exit.code = 0;
        return o;
    }
    o.exit.fields = {boot::GHCB_SW_SCRATCH};
    o.exit.info2 = count;
    const uint64_t start = is_in ? before.di : before.si;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at;
        walk(start, i, size, down, in.addr32, &at);
        for (unsigned k = 0; k < size; ++k) {
            uint8_t* b = area_byte(m, o.area, at + k);
            if (is_in)
                *b = buffer_byte(reply.buffer_seed, i * size + k);
            else
                o.exit.sent.push_back(*b);
        }
    }
    uint64_t& pointer = is_in ? o.regs.di : o.regs.si;
    const uint64_t moved = down ? pointer - count * size : pointer + count * size;
    pointer = (pointer & ~count_mask) | (moved & count_mask);
    if (in.rep) {
        o.regs.cx = (before.cx & ~count_mask) | ((before.cx - count) & count_mask);
        if ((o.regs.cx & count_mask) != 0) o.regs.ip = before.ip;
    }
    return o;
}

bool answer_refused(const answer& a, const std::vector<uint32_t>& needs) {
    if (static_cast<uint32_t>(a.info1) != 0) return true;
    const boot::ghcb* g = &boot::boot_ghcb_page;
    for (uint32_t f : needs)
        if (!boot::ghcb_is_valid(g, f)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HEADER_INPUT) return 0;
    const memory& m = guest_memory();
    static bool tables = false;
    if (!tables) {
        boot::insn_tables_fill();
        tables = true;
    }

    const uint64_t exit_code = exit_code_of(data);
    const uint8_t form = data[5];
    if (form & 0x80)
        memcpy(m.code, data + 6, 15);
    else
        build(data + 6, form, m.code);

    const uint8_t reg_flags = data[21];
    uint64_t seed = le(data + 54, 8);
    boot::pt_regs regs{};
    auto* words = reinterpret_cast<uint64_t*>(&regs);
    for (size_t i = 0; i < sizeof regs / 8; ++i) words[i] = mix(&seed);
    regs.ax = le(data + 22, 8);
    regs.cx = le(data + 30, 8);
    regs.dx = le(data + 38, 8);
    const uint64_t middle = reinterpret_cast<uintptr_t>(m.area) + 3 * PAGE;
    const uint64_t upper = le(data + 50, 4) << 32;
    regs.si = middle + le(data + 46, 2) % PAGE;
    regs.di = middle + le(data + 48, 2) % PAGE;
    // The upper halves carry nothing with a 32-bit address size.
    const instruction first = classify(m.code, exit_code);
    if (first.addr32 && (reg_flags & 2)) regs.si |= upper;
    if (first.addr32 && (reg_flags & 4)) regs.di |= upper;
    regs.flags = (reg_flags & 1) ? 0x2 | x86::FLAGS_DF : 0x2;
    regs.ip = reinterpret_cast<uintptr_t>(m.code);

    for (size_t i = 0; i < AREA; ++i) m.area[i] = static_cast<uint8_t>(data[63] + i * 131 + (i >> 9));
    std::vector<uint8_t> area(m.area, m.area + AREA);

    fake::reset_arch();
    fake::set_msr(x86::MSR_GHCB, 0);
    memset(&boot::boot_ghcb_page, 0, sizeof boot::boot_ghcb_page);
    // Whatever the last exit left valid stays until the handler clears it.
    memset(boot::boot_ghcb_page.save.valid_bitmap, data[62], sizeof boot::boot_ghcb_page.save.valid_bitmap);
    boot::sev_status = x86::SEV_STATUS_SEV | x86::SEV_STATUS_ES;
    boot::ghcb_protocol_version = 2;
    boot::snp_cpuid_copy = {};
    boot::active_ghcb = &boot::boot_ghcb_page;

    hypervisor hv;
    fake::set_vmgexit_handler([&](arch::svsm_regs*) { hv.exit(); });

    const uint8_t* answers = data + HEADER_INPUT;
    const size_t answer_count = (size - HEADER_INPUT) / ANSWER_INPUT;
    for (int round = 0; round < ROUNDS; ++round) {
        const instruction in = round == 0 ? first : classify(m.code, exit_code);
        const answer reply =
            answer_at(answers + round * ANSWER_INPUT, static_cast<size_t>(round) < answer_count, round);
        const outcome want = model(in, regs, area, reply, m);
        hv.want = want.exit.code == 0 ? nullptr : &want.exit;
        hv.reply = reply;
        hv.exits = 0;

        boot::pt_regs got = regs;
        bool halted = false;
        try {
            vc_exception_handler(&got, exit_code);
        } catch (const fake::halted&) {
            halted = true;
        }
        check(halted == hv.terminated, "halted without the termination request, or went on after it");
        const bool area_same = memcmp(m.area, area.data(), AREA) == 0;
        if (halted) {
            check(hv.term == boot::GHCB_MSR_TERM_REQ, "not the (0, 0) termination request");
            check(memcmp(&got, &regs, sizeof regs) == 0, "a register changed by a refused #VC");
            check(area_same, "guest memory changed by a refused #VC");
            if (in.v == verdict::refuse) check(hv.exits == 0, "a refused instruction reached the hypervisor");
            if (in.v == verdict::emulate) check(hv.exits == 1, "an instruction refused that the handler supports");
            if (hv.exits == 1) check(answer_refused(reply, want.needs_valid), "a good answer refused");
            break;
        }
        check(in.v != verdict::refuse, "an instruction emulated that is not the one the exit code names");
        check(hv.exits == (want.exit.code == 0 ? 0 : 1), "the instruction emulated without its exit");
        if (want.exit.code != 0)
            check(!answer_refused(reply, want.needs_valid), "an answer taken that is an error or lacks a register");
        check(got.ip == want.regs.ip, "RIP not advanced by the instruction's length");
        check(memcmp(&got, &want.regs, sizeof got) == 0, "registers other than the instruction defines");
        check(memcmp(m.area, want.area.data(), AREA) == 0, "guest memory other than the INS elements changed");
        regs = got;
        area = want.area;
        if (got.ip != reinterpret_cast<uintptr_t>(m.code)) break;  // complete
    }

    boot::active_ghcb = nullptr;
    boot::sev_status = 0;
    boot::ghcb_protocol_version = 0;
    fake::reset_arch();
    return 0;
}
