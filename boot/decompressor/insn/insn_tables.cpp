// Attribute tables of the x86 instruction decoder, built at compile time
// from the x86 opcode map, and the run-time fill of its pointer tables
// (the image may hold no address in static data).
#include "decompressor/guest/sev.h"
#include "decompressor/insn/insn_decoder.h"

namespace boot {

namespace {

constexpr insn_attr_t M = INSN_MODRM;
constexpr insn_attr_t F64 = INSN_FORCE64;
constexpr insn_attr_t VAR = INSN_VARIANT;
constexpr insn_attr_t VEX = INSN_VEX_OK;
constexpr insn_attr_t VONLY = INSN_VEX_ONLY;
constexpr insn_attr_t EONLY = INSN_EVEX_ONLY;
constexpr insn_attr_t MARK = INSN_MARK23;
constexpr insn_attr_t SCL = INSN_SCALABLE;
constexpr insn_attr_t MOFFS = INSN_MOFFSET;
constexpr insn_attr_t IMM2 = INSN_IMM2_BYTE;

constexpr insn_attr_t imm(insn_attr_t type) { return type << INSN_IMM_SHIFT; }
constexpr insn_attr_t grp(insn_attr_t g) { return g << INSN_GROUP_SHIFT; }
constexpr insn_attr_t esc(insn_attr_t e) { return e << INSN_ESCAPE_SHIFT; }

constexpr insn_attr_t Ib = imm(INSN_IMM_BYTE);
constexpr insn_attr_t Iw = imm(INSN_IMM_WORD);
constexpr insn_attr_t Id = imm(INSN_IMM_DWORD);
constexpr insn_attr_t Ap = imm(INSN_IMM_PTR);
constexpr insn_attr_t Iz = imm(INSN_IMM_VWORD32);
constexpr insn_attr_t Iv = imm(INSN_IMM_VWORD);

struct table256 {
    insn_attr_t a[256];
    constexpr void set(int lo, int hi, insn_attr_t v) {
        for (int i = lo; i <= hi; ++i) a[i] = v;
    }
};

// One-byte map; entries describe the byte in both modes.
constexpr table256 make_primary() {
    table256 t{};
    for (int base = 0x00; base <= 0x38; base += 8) {
        t.set(base, base + 3, M);
        t.a[base + 4] = Ib;
        t.a[base + 5] = Iz;
    }
    t.a[0x0f] = esc(1);
    t.a[0x26] = 7;
    t.a[0x2e] = 5;
    t.a[0x36] = 10;
    t.a[0x3e] = 6;
    t.set(0x40, 0x4f, INSN_PFX_REX);
    t.set(0x50, 0x5f, F64);
    t.a[0x62] = INSN_PFX_EVEX | M;  // BOUND outside 64-bit mode
    t.a[0x63] = M;
    t.a[0x64] = 8;
    t.a[0x65] = 9;
    t.a[0x66] = INSN_PFX_OPND;
    t.a[0x67] = INSN_PFX_ADDR;
    // Push of an immediate takes the 0x66 override (66 68 iw is four
    // bytes): its operand size is not forced, or the word immediate would
    // be read as a double word. 0x6a's immediate is a byte either way.
    t.a[0x68] = Iz;
    t.a[0x69] = M | Iz;
    t.a[0x6a] = Ib | F64;
    t.a[0x6b] = M | Ib;
    t.set(0x70, 0x7f, Ib | MARK);
    t.a[0x80] = grp(1) | M | Ib;
    t.a[0x81] = grp(1) | M | Iz;
    t.a[0x82] = grp(1) | M | Ib;
    t.a[0x83] = grp(1) | M | Ib;
    t.set(0x84, 0x8e, M);
    t.a[0x8f] = grp(2) | M | F64;
    t.a[0x9a] = Ap;
    t.a[0x9c] = F64;
    t.a[0x9d] = F64;
    t.set(0xa0, 0xa3, MOFFS | MARK);
    t.set(0xa4, 0xaf, MARK);
    t.a[0xa8] = Ib | MARK;
    t.a[0xa9] = Iz | MARK;
    t.set(0xb0, 0xb7, Ib);
    t.set(0xb8, 0xbf, Iv);
    t.a[0xc0] = grp(3) | M | Ib;
    t.a[0xc1] = grp(3) | M | Ib;
    t.a[0xc2] = Iw | F64;
    t.a[0xc3] = F64;
    t.a[0xc4] = INSN_PFX_VEX3 | M;  // LES outside 64-bit mode
    t.a[0xc5] = INSN_PFX_VEX2 | M;  // LDS outside 64-bit mode
    t.a[0xc6] = grp(4) | M | Ib;
    t.a[0xc7] = grp(5) | M | Iz;
    t.a[0xc8] = Iw | IMM2;
    t.a[0xc9] = F64;
    t.a[0xca] = Iw;
    t.a[0xcd] = Ib;
    t.set(0xd0, 0xd3, grp(3) | M);
    t.a[0xd4] = Ib;
    t.a[0xd5] = INSN_PFX_REX2 | Ib;  // AAD outside 64-bit mode
    t.set(0xd8, 0xdf, M);
    t.set(0xe0, 0xe3, Ib | F64);
    t.set(0xe4, 0xe7, Ib | MARK);
    // Near call and jump are forced to 64 bits, so 66 e8/e9 read a double
    // word (six bytes) as Intel CPUs do; AMD CPUs honour the 0x66 prefix
    // there and take a word (four bytes). The forced form is kept.
    t.a[0xe8] = Iz | F64;
    t.a[0xe9] = Iz | F64;
    t.a[0xea] = Ap;
    t.a[0xeb] = Ib | F64;
    t.set(0xec, 0xef, MARK);
    t.a[0xf0] = INSN_PFX_LOCK;
    t.a[0xf2] = INSN_PFX_REPNE;
    t.a[0xf3] = INSN_PFX_REPE;
    t.a[0xf6] = grp(6) | M;
    t.a[0xf7] = grp(7) | M;
    t.a[0xfe] = grp(8) | M;
    t.a[0xff] = grp(9) | M;
    return t;
}

// Opcodes of the 0x0f map with SSE forms under the 0x66, 0xf3 and 0xf2
// prefixes (VEX-encodable unless noted).
constexpr bool sse_variant_0f(int op) {
    return (op >= 0x10 && op <= 0x17) || (op >= 0x28 && op <= 0x2f) || (op >= 0x50 && op <= 0x70) ||
           (op >= 0x74 && op <= 0x76) || (op >= 0x7c && op <= 0x7f) || op == 0xc2 || (op >= 0xc4 && op <= 0xc6) ||
           (op >= 0xd0 && op <= 0xfe);
}

// The 0x0f map, one column per last-prefix id.
constexpr table256 make_0f(int column) {
    table256 t{};
    t.a[0x00] = grp(10) | M;
    t.a[0x01] = grp(11) | M;
    t.set(0x02, 0x03, M);
    t.a[0x0d] = grp(12) | M;
    t.a[0x0f] = M | Ib;  // 3DNow!, its suffix read as an immediate
    t.a[0x18] = grp(13) | M;
    t.set(0x19, 0x1f, M);
    t.a[0x1c] = grp(14) | M;
    t.a[0x1e] = grp(15) | M;
    // MOV to and from control and debug registers: ModRM always names
    // registers (the decoder ignores mod for them).
    t.set(0x20, 0x23, M | F64);
    t.set(0x30, 0x35, MARK);
    t.a[0x37] = MARK;
    t.a[0x38] = esc(2);
    t.a[0x3a] = esc(3);
    t.set(0x40, 0x4f, M);
    t.a[0x71] = grp(16) | M;
    t.a[0x72] = grp(17) | M;
    t.a[0x73] = grp(18) | M;
    t.a[0x77] = VEX;  // EMMS, VZEROUPPER/VZEROALL
    t.a[0x78] = M | VAR | VEX;
    t.a[0x79] = M | VAR | VEX;
    t.set(0x7a, 0x7b, M | VAR | VEX);
    t.set(0x80, 0x8f, Iz | F64);
    t.set(0x90, 0x9f, M);
    // Opmask instructions share CMOVcc and SETcc opcodes under VEX.
    t.set(0x41, 0x42, M | VAR | VEX);
    t.set(0x44, 0x47, M | VAR | VEX);
    t.set(0x4a, 0x4b, M | VAR | VEX);
    t.set(0x90, 0x93, M | VAR | VEX);
    t.set(0x98, 0x99, M | VAR | VEX);
    t.a[0xa0] = F64;
    t.a[0xa1] = F64;
    t.a[0xa3] = M;
    t.a[0xa4] = M | Ib;
    t.a[0xa5] = M;
    t.a[0xa6] = grp(19) | M;
    t.a[0xa7] = grp(20) | M;
    t.a[0xa8] = F64;
    t.a[0xa9] = F64;
    t.a[0xab] = M;
    t.a[0xac] = M | Ib;
    t.a[0xad] = M;
    t.a[0xae] = grp(21) | M;
    t.a[0xaf] = M;
    t.set(0xb0, 0xb7, M);
    t.a[0xb8] = M | VAR;  // POPCNT with 0xf3
    t.a[0xb9] = grp(22) | M;
    t.a[0xba] = grp(23) | M | Ib;
    t.set(0xbb, 0xbf, M);
    t.a[0xbc] = M | VAR;  // TZCNT with 0xf3
    t.a[0xbd] = M | VAR;  // LZCNT with 0xf3
    t.set(0xc0, 0xc1, M);
    t.a[0xc3] = M;
    t.a[0xc7] = grp(24) | M;
    t.a[0xff] = M;  // UD0
    for (int op = 0; op < 256; ++op) {
        if (!sse_variant_0f(op)) continue;
        t.a[op] = M | VAR | VEX;
        if (op == 0x70 || op == 0xc2 || (op >= 0xc4 && op <= 0xc6)) t.a[op] |= Ib;
    }
    if (column != 0) {
        // Prefixed forms: the variant entries without the variant bit.
        for (int op = 0; op < 256; ++op) t.a[op] = (t.a[op] & VAR) ? (t.a[op] & ~VAR) : 0;
        if (column == 1) t.a[0x78] = M | VEX | EONLY;
    }
    return t;
}

// Opcodes of the 0x0f 0x38 map that have no legacy encoding under any
// prefix: VEX (or EVEX) only, and EVEX only.
constexpr bool vex_only_0f38(int op) {
    return (op >= 0x0c && op <= 0x0f) || op == 0x13 || op == 0x16 || (op >= 0x18 && op <= 0x1a) ||
           (op >= 0x2c && op <= 0x2f) || op == 0x36 || (op >= 0x45 && op <= 0x47) || (op >= 0x58 && op <= 0x5a) ||
           (op >= 0x78 && op <= 0x79) || op == 0x8c || op == 0x8e || (op >= 0x90 && op <= 0x9f) ||
           (op >= 0xa6 && op <= 0xaf) || (op >= 0xb6 && op <= 0xbf) || op == 0xf2 || op == 0xf7;
}
constexpr bool evex_only_0f38(int op) {
    return op == 0x1b || op == 0x1f || op == 0x26 || op == 0x27 || (op >= 0x4c && op <= 0x4f) ||
           (op >= 0x64 && op <= 0x66) || (op >= 0x75 && op <= 0x77) || (op >= 0x7c && op <= 0x7f) || op == 0x83 ||
           (op >= 0x88 && op <= 0x8b) || op == 0x8d || op == 0xc4;
}

// The 0x0f 0x38 map.
constexpr table256 make_0f38(int column) {
    table256 t{};
    for (int op = 0; op < 256; ++op) {
        t.a[op] = column == 0 ? (M | VAR | VEX) : (M | VEX);
        if (vex_only_0f38(op)) t.a[op] |= VONLY;
        if (evex_only_0f38(op)) t.a[op] |= VONLY | EONLY;
    }
    if (column == 0) {
        t.a[0xc6] = grp(25) | M | EONLY;
        t.a[0xc7] = grp(26) | M | EONLY;
        t.a[0xf3] = grp(27) | M;
    }
    return t;
}

// The 0x0f 0x3a map: every opcode has ModRM and a byte immediate.
constexpr table256 make_0f3a(int column) {
    table256 t{};
    for (int op = 0; op < 256; ++op) t.a[op] = column == 0 ? (M | Ib | VAR | VEX) : (M | Ib | VEX);
    return t;
}

// EVEX map 4: the promoted legacy integer instructions.
constexpr table256 make_map4(int column) {
    table256 t{};
    const insn_attr_t base = M | VEX | EONLY;
    const insn_attr_t scl = column <= 1 ? SCL : 0;
    for (int b = 0x00; b <= 0x30; b += 8) {
        t.a[b] = base;
        t.a[b + 1] = base | scl;
        t.a[b + 2] = base;
        t.a[b + 3] = base | scl;
    }
    t.a[0x24] = base | Ib | scl;
    t.a[0x25] = base | scl;
    t.a[0x2c] = base | Ib | scl;
    t.a[0x2d] = base | scl;
    t.set(0x38, 0x3b, base);
    t.set(0x40, 0x4f, base | scl);
    t.a[0x60] = base | scl;
    t.a[0x61] = base | scl;
    t.a[0x65] = base;
    t.a[0x66] = base;
    t.a[0x69] = base | Iz | scl;
    t.a[0x6b] = base | Ib | scl;
    t.a[0x84] = base;
    t.a[0x85] = base | scl;
    t.a[0x88] = base | scl;
    t.a[0x8f] = base;
    t.a[0xa5] = base | scl;
    t.a[0xad] = base | scl;
    t.a[0xaf] = base | scl;
    t.set(0xf0, 0xf2, base);
    t.set(0xf4, 0xf5, base | scl);
    t.set(0xf8, 0xf9, base);
    if (column == 0) {
        for (int op = 0; op < 256; ++op)
            if (t.a[op]) t.a[op] |= VAR;
        // Group entries: the ModRM reg, not pp, picks the column.
        t.a[0x80] = grp(1) | base | Ib;
        t.a[0x81] = grp(1) | base | Iz | SCL;
        t.a[0x83] = grp(1) | base | Ib | SCL;
        t.a[0xc0] = grp(3) | base | Ib;
        t.a[0xc1] = grp(3) | base | Ib | SCL;
        t.a[0xd0] = grp(3) | base;
        t.a[0xd1] = grp(3) | base | SCL;
        t.a[0xd2] = grp(3) | base;
        t.a[0xd3] = grp(3) | base | SCL;
        t.a[0xf6] = grp(6) | base;
        t.a[0xf7] = grp(7) | base | SCL;
        t.a[0xfe] = grp(8) | base;
        t.a[0xff] = grp(9) | base | SCL;
    }
    return t;
}

// EVEX maps 5 and 6 (half-precision arithmetic): ModRM, no immediate.
constexpr table256 make_map56(int column) {
    table256 t{};
    t.set(0x00, 0xff, M | VEX | EONLY | (column == 0 ? VAR : 0));
    return t;
}

// VEX map 7: the MSR moves with a double-word immediate (0xf3, 0xf2 only).
constexpr table256 make_map7(int column) {
    table256 t{};
    if (column != 0) t.a[0xf8] = M | Id | VEX | VONLY;
    return t;
}

struct group8 {
    insn_attr_t a[8];
};

constexpr group8 g8(insn_attr_t r0, insn_attr_t r1, insn_attr_t r2, insn_attr_t r3, insn_attr_t r4, insn_attr_t r5,
                    insn_attr_t r6, insn_attr_t r7) {
    return group8{{r0, r1, r2, r3, r4, r5, r6, r7}};
}

// Indices into insn_attr_arrays.map.
enum : int {
    MAP_0F = 0,    // four columns
    MAP_0F38 = 4,  // four columns
    MAP_0F3A = 8,  // four columns
    MAP_4 = 12,    // four columns
    MAP_5 = 16,    // four columns
    MAP_6 = 20,    // four columns
    MAP_7 = 24,    // columns 0, 2, 3
};

// Indices into insn_attr_arrays.group, with their group and column.
struct group_slot {
    uint8_t group;
    uint8_t column;
};
constexpr group_slot group_slots[INSN_GROUP_ARRAYS] = {
    {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {13, 0}, {14, 0}, {27, 0}, {10, 0}, {10, 3},
    {11, 0}, {11, 2}, {15, 0}, {15, 2}, {16, 0}, {16, 1}, {17, 0}, {17, 1}, {18, 0}, {18, 1}, {25, 0},
    {25, 1}, {26, 0}, {26, 1}, {21, 0}, {21, 1}, {21, 2}, {21, 3}, {24, 0}, {24, 1}, {24, 2},
};

constexpr group8 make_group(int group, int column) {
    switch (group) {
        case 4: return g8(M | Ib, 0, 0, 0, 0, 0, 0, M | Ib);          // MOV, XABORT
        case 5: return g8(M | Iz, 0, 0, 0, 0, 0, 0, M | Iz);          // MOV, XBEGIN
        case 6: return g8(M | Ib, M | Ib, M, M, M, M, M, M);          // TEST Ib
        case 7: return g8(M | Iz, M | Iz, M, M, M, M, M, M);          // TEST Iz
        case 8: return g8(M, M, 0, 0, 0, 0, 0, 0);                    // INC, DEC
        case 9: return g8(M, M, M | F64, M, M | F64, M, M | F64, 0);  // near CALL, JMP, PUSH
        case 13: return g8(M, M, M, M, M, M, M, M);                   // prefetch hints
        case 14: return g8(M, M, M, M, M, M, M, M);                   // cache line demote
        case 27: return g8(0, M | VEX | VONLY, M | VEX | VONLY, M | VEX | VONLY, 0, 0, 0, 0);
        case 10:
            if (column == 0) return g8(M, M, M, M, M, M, VAR, 0);
            return g8(0, 0, 0, 0, 0, 0, M, 0);  // 0xf2: LKGS
        case 11:
            if (column == 0) return g8(M, M, M, M, M, M | VAR, M, M);
            return g8(0, 0, 0, 0, 0, M, 0, 0);  // 0xf3: shadow stack
        case 15:
            if (column == 0) return g8(M, M | VAR, M, M, M, M, M, M | VAR);
            return g8(0, M, 0, 0, 0, 0, 0, M);  // 0xf3: RDSSP, ENDBR
        case 16:
        case 17:
            if (column == 0) return g8(VAR * (group == 17), VAR * (group == 17), Ib | VAR, 0, Ib | VAR, 0, Ib | VAR, 0);
            return g8((Ib | VEX) * (group == 17), (Ib | VEX) * (group == 17), Ib | VEX, 0, Ib | VEX, 0, Ib | VEX, 0);
        case 18:
            if (column == 0) return g8(0, 0, Ib | VAR, VAR, 0, 0, Ib | VAR, VAR);
            return g8(0, 0, Ib | VEX, Ib | VEX, 0, 0, Ib | VEX, Ib | VEX);
        case 25:
        case 26:
            if (column == 0) return g8(0, VAR, VAR, 0, 0, VAR, VAR, 0);
            return g8(0, M | VEX | EONLY, M | VEX | EONLY, 0, 0, M | VEX | EONLY, M | VEX | EONLY, 0);
        case 21:
            if (column == 0)
                return g8(M | VAR, M | VAR, M | VAR | VEX, M | VAR | VEX, M | VAR, M | VAR, M | VAR, M | VAR);
            return g8(M, M, M, M, M, M, M, M);
        case 24:
            if (column == 0) return g8(0, M, 0, M, M, M, M | VAR, M | VAR);
            if (column == 1) return g8(0, 0, 0, 0, 0, 0, M, 0);  // VMCLEAR
            return g8(0, 0, 0, 0, 0, 0, M, M);                   // VMXON, RDPID
        default: return g8(0, 0, 0, 0, 0, 0, 0, 0);
    }
}

constexpr insn_attr_arrays_t make_arrays() {
    insn_attr_arrays_t t{};
    auto put = [&t](int index, const table256& src) {
        for (int i = 0; i < 256; ++i) t.map[index][i] = src.a[i];
    };
    for (int c = 0; c < 4; ++c) {
        put(MAP_0F + c, make_0f(c));
        put(MAP_0F38 + c, make_0f38(c));
        put(MAP_0F3A + c, make_0f3a(c));
        put(MAP_4 + c, make_map4(c));
        put(MAP_5 + c, make_map56(c));
        put(MAP_6 + c, make_map56(c));
    }
    put(MAP_7 + 0, make_map7(0));
    put(MAP_7 + 1, make_map7(2));
    put(MAP_7 + 2, make_map7(3));
    for (int i = 0; i < INSN_GROUP_ARRAYS; ++i) {
        const group8 g = make_group(group_slots[i].group, group_slots[i].column);
        for (int r = 0; r < 8; ++r) t.group[i][r] = g.a[r];
    }
    return t;
}

constexpr table256 primary = make_primary();

constexpr insn_attr_t primary_entry(int i) { return primary.a[i]; }

}  // namespace

#define PRIMARY_ROW(base)                                                                                              \
    primary_entry(base + 0), primary_entry(base + 1), primary_entry(base + 2), primary_entry(base + 3),                \
        primary_entry(base + 4), primary_entry(base + 5), primary_entry(base + 6), primary_entry(base + 7)
#define PRIMARY_ROWS(base) PRIMARY_ROW(base), PRIMARY_ROW(base + 8)

const insn_attr_t insn_primary_table[256] = {
    PRIMARY_ROWS(0x00), PRIMARY_ROWS(0x10), PRIMARY_ROWS(0x20), PRIMARY_ROWS(0x30),
    PRIMARY_ROWS(0x40), PRIMARY_ROWS(0x50), PRIMARY_ROWS(0x60), PRIMARY_ROWS(0x70),
    PRIMARY_ROWS(0x80), PRIMARY_ROWS(0x90), PRIMARY_ROWS(0xa0), PRIMARY_ROWS(0xb0),
    PRIMARY_ROWS(0xc0), PRIMARY_ROWS(0xd0), PRIMARY_ROWS(0xe0), PRIMARY_ROWS(0xf0),
};

#undef PRIMARY_ROWS
#undef PRIMARY_ROW

constinit const insn_attr_arrays_t insn_attr_arrays = make_arrays();

const insn_attr_t* insn_escape_tables[4][4];
const insn_attr_t* insn_vex_tables[32][4];
const insn_attr_t* insn_group_tables[32][4];

void insn_tables_fill() {
    for (int c = 0; c < 4; ++c) {
        for (int e = 1; e <= 3; ++e) {
            const insn_attr_t* a = insn_attr_arrays.map[MAP_0F + 4 * (e - 1) + c];
            insn_escape_tables[e][c] = a;
            insn_vex_tables[e][c] = a;  // VEX maps 1-3 are the escape maps
        }
        insn_vex_tables[4][c] = insn_attr_arrays.map[MAP_4 + c];
        insn_vex_tables[5][c] = insn_attr_arrays.map[MAP_5 + c];
        insn_vex_tables[6][c] = insn_attr_arrays.map[MAP_6 + c];
    }
    insn_vex_tables[7][0] = insn_attr_arrays.map[MAP_7 + 0];
    insn_vex_tables[7][2] = insn_attr_arrays.map[MAP_7 + 1];
    insn_vex_tables[7][3] = insn_attr_arrays.map[MAP_7 + 2];
    for (int i = 0; i < INSN_GROUP_ARRAYS; ++i)
        insn_group_tables[group_slots[i].group][group_slots[i].column] = insn_attr_arrays.group[i];
}

}  // namespace boot
