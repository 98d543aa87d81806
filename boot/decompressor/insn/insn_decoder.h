#pragma once
#include <stdint.h>

// Table-driven x86 instruction decoder: splits one instruction of at most
// 15 bytes into its prefixes, opcode, ModRM, SIB, displacement and
// immediates. Never reads past the buffer it is given. Pure code over
// read-only tables plus three pointer tables that insn_tables_fill (sev.h)
// sets up before the first decode.

namespace boot {

using insn_attr_t = uint32_t;

// One decoded part: its value (or its bytes in order), whether it was
// examined and how many instruction bytes it occupies.
struct insn_field {
    union {
        int32_t value;
        uint8_t bytes[4];
    };
    uint8_t got;
    uint8_t nbytes;
};

// Decode state; zeroed at the start of every decode.
struct insn {
    insn_field prefixes;
    insn_field rex_prefix;
    insn_field vex_prefix;
    insn_field opcode;
    insn_field modrm;
    insn_field sib;
    insn_field displacement;
    union {
        insn_field immediate;
        insn_field moffset1;
        insn_field immediate1;
    };
    union {
        insn_field moffset2;
        insn_field immediate2;
    };
    int32_t emulate_prefix_size;
    insn_attr_t attr;
    uint8_t opnd_bytes;
    uint8_t addr_bytes;
    uint8_t length;
    uint8_t x86_64;
    const uint8_t* kaddr;
    const uint8_t* end_kaddr;
    const uint8_t* next_byte;
};

enum insn_mode : int32_t {
    INSN_MODE_32 = 0,
    INSN_MODE_64 = 1,
    INSN_MODE_KERN = 2,  // decoded as 64-bit
};

inline constexpr int INSN_MAX_LENGTH = 15;
inline constexpr int32_t INSN_ENODATA = -61;
inline constexpr int32_t INSN_EINVAL = -22;

// Attribute word bits.
inline constexpr insn_attr_t INSN_PREFIX_MASK = 0x1f;  // prefix kind, bits 0-4
inline constexpr int INSN_ESCAPE_SHIFT = 5;
inline constexpr insn_attr_t INSN_ESCAPE_MASK = 0x3u << INSN_ESCAPE_SHIFT;
inline constexpr int INSN_GROUP_SHIFT = 7;
inline constexpr insn_attr_t INSN_GROUP_MASK = 0x1fu << INSN_GROUP_SHIFT;
inline constexpr int INSN_IMM_SHIFT = 12;
inline constexpr insn_attr_t INSN_IMM_MASK = 0x7u << INSN_IMM_SHIFT;
inline constexpr insn_attr_t INSN_MODRM = 1u << 15;
inline constexpr insn_attr_t INSN_FORCE64 = 1u << 16;
inline constexpr insn_attr_t INSN_IMM2_BYTE = 1u << 17;
inline constexpr insn_attr_t INSN_MOFFSET = 1u << 18;
inline constexpr insn_attr_t INSN_VARIANT = 1u << 19;
inline constexpr insn_attr_t INSN_VEX_OK = 1u << 20;
inline constexpr insn_attr_t INSN_VEX_ONLY = 1u << 21;
inline constexpr insn_attr_t INSN_EVEX_ONLY = 1u << 22;
// Marks the conditional jumps, string and port I/O opcodes and the MSR and
// time-stamp group of the 0x0f map; no decoding step reads it.
inline constexpr insn_attr_t INSN_MARK23 = 1u << 23;
inline constexpr insn_attr_t INSN_SCALABLE = 1u << 25;

// Immediate types (bits 12-14).
inline constexpr insn_attr_t INSN_IMM_BYTE = 1;
inline constexpr insn_attr_t INSN_IMM_WORD = 2;
inline constexpr insn_attr_t INSN_IMM_DWORD = 3;
inline constexpr insn_attr_t INSN_IMM_QWORD = 4;
inline constexpr insn_attr_t INSN_IMM_PTR = 5;
inline constexpr insn_attr_t INSN_IMM_VWORD32 = 6;  // z-sized
inline constexpr insn_attr_t INSN_IMM_VWORD = 7;    // v-sized

// Prefix kinds (bits 0-4 of a prefix byte's one-byte map entry).
inline constexpr insn_attr_t INSN_PFX_OPND = 1;
inline constexpr insn_attr_t INSN_PFX_REPE = 2;
inline constexpr insn_attr_t INSN_PFX_REPNE = 3;
inline constexpr insn_attr_t INSN_PFX_LOCK = 4;
inline constexpr insn_attr_t INSN_PFX_ADDR = 11;
inline constexpr insn_attr_t INSN_PFX_REX = 12;
inline constexpr insn_attr_t INSN_PFX_VEX2 = 13;
inline constexpr insn_attr_t INSN_PFX_VEX3 = 14;
inline constexpr insn_attr_t INSN_PFX_EVEX = 15;
inline constexpr insn_attr_t INSN_PFX_REX2 = 16;

constexpr insn_attr_t insn_prefix_kind(insn_attr_t a) { return a & INSN_PREFIX_MASK; }
constexpr insn_attr_t insn_escape(insn_attr_t a) { return (a & INSN_ESCAPE_MASK) >> INSN_ESCAPE_SHIFT; }
constexpr insn_attr_t insn_group(insn_attr_t a) { return (a & INSN_GROUP_MASK) >> INSN_GROUP_SHIFT; }
constexpr insn_attr_t insn_imm_type(insn_attr_t a) { return (a & INSN_IMM_MASK) >> INSN_IMM_SHIFT; }

// Read-only attribute data.
extern const insn_attr_t insn_primary_table[256];
inline constexpr int INSN_MAP_ARRAYS = 27;
inline constexpr int INSN_GROUP_ARRAYS = 32;
struct insn_attr_arrays_t {
    insn_attr_t map[INSN_MAP_ARRAYS][256];
    insn_attr_t group[INSN_GROUP_ARRAYS][8];
};
extern const insn_attr_arrays_t insn_attr_arrays;
extern const uint8_t insn_emulate_prefixes[2][5];

// Pointer tables, filled at run time by insn_tables_fill; null = absent.
extern const insn_attr_t* insn_escape_tables[4][4];
extern const insn_attr_t* insn_vex_tables[32][4];
extern const insn_attr_t* insn_group_tables[32][4];

// 0 when the whole instruction was decoded, -61 when it needs a byte past
// the end, -22 when it is invalid or incomplete. A length above 15 counts
// as 15.
[[nodiscard]] int32_t decode_instruction(insn* in, const void* buf, int32_t len, insn_mode mode);

// The steps; each runs once (its part's got flag) and first runs the steps
// it depends on. Each gives 0, -61 or -22.
int32_t insn_parse_prefixes(insn* in);
int32_t insn_parse_opcode(insn* in);
int32_t insn_parse_modrm(insn* in);
int32_t insn_parse_displacement(insn* in);
int32_t insn_parse_immediate(insn* in);

[[nodiscard]] insn_attr_t escape_attr_lookup(uint8_t opcode, int last_prefix_id, insn_attr_t escape_attr);
[[nodiscard]] insn_attr_t group_attr_lookup(uint8_t modrm, int last_prefix_id, insn_attr_t group_attr);
[[nodiscard]] insn_attr_t vex_attr_lookup(uint8_t opcode, uint8_t map, uint8_t pp);

}  // namespace boot
