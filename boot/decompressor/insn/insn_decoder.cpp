// x86 instruction decoder: the decoding steps over the attribute tables of
// insn_tables.cpp.
#include "decompressor/insn/insn_decoder.h"

namespace boot {

namespace {

// Whether k more bytes may be read.
bool have_bytes(const insn* in, int k) { return in->end_kaddr - in->next_byte >= k; }

uint8_t peek(const insn* in, int i) { return in->next_byte[i]; }

// Little-endian read of n (1, 2 or 4) bytes, consumed; sign-extended from n bytes.
int32_t take_signed(insn* in, int n) {
    // Byte FE read alone gives -2, as do FE FF read as two. The caller has to check that n bytes
    // are left.
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(in->next_byte[i]) << (8 * i);
    in->next_byte += n;
    if (n == 1) return static_cast<int8_t>(v);
    if (n == 2) return static_cast<int16_t>(v);
    return static_cast<int32_t>(v);
}

// A far pointer's selector is unsigned: bytes F8 FF give 65528, not -8.
uint32_t take_unsigned16(insn* in) {
    uint32_t v = in->next_byte[0] | static_cast<uint32_t>(in->next_byte[1]) << 8;
    in->next_byte += 2;
    return v;
}

// Reads an n-byte value into the field; -61 when the bytes are not there.
int32_t read_field(insn* in, insn_field* f, int n) {
    if (!have_bytes(in, n)) return INSN_ENODATA;
    f->value = take_signed(in, n);
    f->nbytes = static_cast<uint8_t>(n);
    f->got = 1;
    return 0;
}

// value and bytes share storage, so a stored prefix byte makes value non-zero; got would not do,
// as it is set even when there is no prefix.
bool vex_present(const insn* in) { return in->vex_prefix.value != 0; }

bool evex_present(const insn* in) { return in->vex_prefix.nbytes == 4; }

// pp of a VEX or EVEX prefix.
uint8_t vex_pp(const insn* in) {
    if (in->vex_prefix.nbytes == 2) return in->vex_prefix.bytes[1] & 3;
    return in->vex_prefix.bytes[2] & 3;
}

uint8_t vex_map(const insn* in) {
    // The two-byte form has no map field and implies map 1, the 0F opcodes.
    if (in->vex_prefix.nbytes == 2) return 1;
    if (in->vex_prefix.nbytes == 3) return in->vex_prefix.bytes[1] & 0x1f;
    return in->vex_prefix.bytes[1] & 0x07;
}

bool vex_w(const insn* in) { return in->vex_prefix.nbytes != 2 && (in->vex_prefix.bytes[2] & 0x80) != 0; }

// Column of the last legacy prefix: its kind when 1 to 3, else 0.
int last_prefix_id(const insn* in) {
    // Depends on slot 3, where insn_parse_prefixes leaves the prefix met last. A segment override
    // there gives column 0 even if 66 came before it.
    if (in->prefixes.nbytes == 0) return 0;
    const insn_attr_t kind = insn_prefix_kind(insn_primary_table[in->prefixes.bytes[3]]);
    return (kind >= INSN_PFX_OPND && kind <= INSN_PFX_REPNE) ? static_cast<int>(kind) : 0;
}

// MOV to or from a control or debug register (0f 20-23): the CPU takes its
// ModRM byte as the register form whatever mod holds, so no SIB byte or
// displacement follows.
bool modrm_register_only(const insn* in) {
    // 0F 20 05 is a whole instruction of three bytes; taken as mod 0, rm 5 it would swallow a
    // four-byte displacement.
    return !vex_present(in) && in->rex_prefix.nbytes != 2 && in->opcode.nbytes == 2 && in->opcode.bytes[0] == 0x0f &&
           (in->opcode.bytes[1] & 0xfc) == 0x20;
}

bool matches_emulate_prefix(const insn* in) {
    if (!have_bytes(in, 5)) return false;
    for (const auto& p : insn_emulate_prefixes) {
        int i = 0;
        while (i < 5 && peek(in, i) == p[i]) ++i;
        if (i == 5) return true;
    }
    return false;
}

}  // namespace

// UD2 (0F 0B) and three ASCII letters. The signature marks the instruction after it for emulation,
// so its five bytes are skipped as a prefix and decoding goes on behind them.
const uint8_t insn_emulate_prefixes[2][5] = {
    {0x0f, 0x0b, 'k', 'v', 'm'},
    {0x0f, 0x0b, 'x', 'e', 'n'},
};

// Column 0 is read first; only an entry marked INSN_VARIANT sends the lookup to the column of the
// last prefix. A missing table yields 0, an opcode without attributes.
insn_attr_t escape_attr_lookup(uint8_t opcode, int last_prefix_id, insn_attr_t escape_attr) {
    const insn_attr_t esc = insn_escape(escape_attr);
    const insn_attr_t* table = insn_escape_tables[esc][0];
    if (!table) return 0;
    insn_attr_t entry = table[opcode];
    if ((entry & INSN_VARIANT) && last_prefix_id > 0 && last_prefix_id < 4) {
        table = insn_escape_tables[esc][last_prefix_id];
        if (!table) return 0;
        entry = table[opcode];
    }
    return entry;
}

// The ModRM reg field (bits 5 to 3) picks the entry: F9 gives 7. Attributes of the opcode itself,
// minus the group number, are kept and ORed in, so they survive a missing table.
insn_attr_t group_attr_lookup(uint8_t modrm, int last_prefix_id, insn_attr_t group_attr) {
    const insn_attr_t common = group_attr & ~INSN_GROUP_MASK;
    const insn_attr_t grp = insn_group(group_attr);
    const int reg = (modrm >> 3) & 7;
    const insn_attr_t* table = insn_group_tables[grp][0];
    if (!table) return common;
    insn_attr_t entry = table[reg];
    if ((entry & INSN_VARIANT) && last_prefix_id > 0 && last_prefix_id < 4) {
        table = insn_group_tables[grp][last_prefix_id];
        if (!table) return common;
        entry = table[reg];
    }
    return entry | common;
}

insn_attr_t vex_attr_lookup(uint8_t opcode, uint8_t map, uint8_t pp) {
    if (map > 31 || pp > 3) return 0;
    const insn_attr_t* table = insn_vex_tables[map][0];
    if (!table) return 0;
    insn_attr_t entry = table[opcode];
    // Group opcodes stay in column 0, since their choice by pp falls in group_attr_lookup once
    // ModRM is known. Unlike the escape tables, other opcodes go by pp without an INSN_VARIANT
    // mark.
    if (insn_group(entry) == 0 && pp != 0) {
        table = insn_vex_tables[map][pp];
        if (!table) return 0;
        entry = table[opcode];
    }
    return entry;
}

// Takes, in order, an emulation signature, legacy prefixes, REX or REX2, and VEX or EVEX, and
// adjusts address and operand size on the way. A failure leaves got clear although bytes may have
// been consumed, so decoding has to start over with decode_instruction, which clears the record.
int32_t insn_parse_prefixes(insn* in) {
    insn_field* p = &in->prefixes;
    if (p->got) return 0;

    if (matches_emulate_prefix(in)) {
        in->next_byte += 5;
        in->emulate_prefix_size = 5;
    }
    if (!have_bytes(in, 1)) return INSN_ENODATA;

    // Legacy prefixes: up to four distinct bytes kept, repeats only counted.
    uint8_t last = 0;
    int stored = 0;
    for (;;) {
        const uint8_t b = peek(in, 0);
        const insn_attr_t kind = insn_prefix_kind(insn_primary_table[b]);
        if (kind < INSN_PFX_OPND || kind > INSN_PFX_ADDR) break;
        bool seen = false;
        for (int i = 0; i < stored; ++i) seen = seen || p->bytes[i] == b;
        if (!seen) {
            // A fifth distinct prefix is not consumed here and ends up as the opcode byte.
            if (stored == 4) break;
            p->bytes[stored++] = b;
            // Sizes switch only when a prefix is first stored, so 66 66 leaves operand size 2 and
            // does not switch back to 4.
            if (kind == INSN_PFX_ADDR) {
                if (in->x86_64)
                    in->addr_bytes = in->addr_bytes == 8 ? 4 : 8;
                else
                    in->addr_bytes = in->addr_bytes == 4 ? 2 : 4;
            } else if (kind == INSN_PFX_OPND) {
                in->opnd_bytes = in->opnd_bytes == 4 ? 2 : 4;
            }
        }
        p->nbytes++;
        in->next_byte++;
        last = b;
        if (!have_bytes(in, 1)) return INSN_ENODATA;
    }

    // Slot 3 holds the last prefix; the other slots keep the rest.
    if (last != 0 && last != p->bytes[3]) {
        if (p->bytes[3] != 0) {
            for (int i = 0; i < 3; ++i)
                if (p->bytes[i] == last) p->bytes[i] = p->bytes[3];
        }
        p->bytes[3] = last;
    }

    if (in->x86_64) {
        const uint8_t b = peek(in, 0);
        const insn_attr_t kind = insn_prefix_kind(insn_primary_table[b]);
        if (kind == INSN_PFX_REX) {
            in->rex_prefix.bytes[0] = b;
            in->rex_prefix.nbytes = 1;
            in->next_byte++;
            // REX.W is read after 66 and wins over it.
            if (b & 0x08) in->opnd_bytes = 8;
        } else if (kind == INSN_PFX_REX2) {
            if (!have_bytes(in, 2)) return INSN_ENODATA;
            in->rex_prefix.bytes[0] = b;
            in->rex_prefix.bytes[1] = peek(in, 1);
            in->rex_prefix.nbytes = 2;
            in->next_byte += 2;
            if (in->rex_prefix.bytes[1] & 0x08) in->opnd_bytes = 8;
            // REX2 is not combined with VEX or EVEX, so both prefix steps are closed here.
            in->rex_prefix.got = 1;
            in->vex_prefix.got = 1;
            p->got = 1;
            return 0;
        }
        in->rex_prefix.got = 1;
        if (!have_bytes(in, 1)) return INSN_ENODATA;
    }

    const uint8_t b = peek(in, 0);
    const insn_attr_t kind = insn_prefix_kind(insn_primary_table[b]);
    if (kind == INSN_PFX_VEX2 || kind == INSN_PFX_VEX3 || kind == INSN_PFX_EVEX) {
        if (!have_bytes(in, 2)) return INSN_ENODATA;
        const uint8_t b1 = peek(in, 1);
        // Outside 64-bit mode these bytes are LES, LDS or BOUND unless the
        // next byte's top two bits are set.
        if (in->x86_64 || (b1 & 0xc0) == 0xc0) {
            insn_field* v = &in->vex_prefix;
            v->bytes[0] = b;
            v->bytes[1] = b1;
            if (kind == INSN_PFX_EVEX) {
                if (!have_bytes(in, 4)) return INSN_ENODATA;
                v->bytes[2] = peek(in, 2);
                v->bytes[3] = peek(in, 3);
                v->nbytes = 4;
                in->next_byte += 4;
                if (in->x86_64 && (v->bytes[2] & 0x80)) in->opnd_bytes = 8;
            } else if (kind == INSN_PFX_VEX3) {
                if (!have_bytes(in, 3)) return INSN_ENODATA;
                v->bytes[2] = peek(in, 2);
                v->nbytes = 3;
                in->next_byte += 3;
                if (in->x86_64 && (v->bytes[2] & 0x80)) in->opnd_bytes = 8;
            } else {
                // Made-up third byte: reads like a VEX3 third byte with W = 0.
                v->bytes[2] = b1 & 0x7f;
                v->nbytes = 2;
                in->next_byte += 2;
            }
        }
    }
    in->vex_prefix.got = 1;
    p->got = 1;
    return 0;
}

int32_t insn_parse_opcode(insn* in) {
    if (in->opcode.got) return 0;
    if (!in->prefixes.got) {
        const int32_t r = insn_parse_prefixes(in);
        if (r) return r;
    }
    insn_field* op = &in->opcode;
    if (!have_bytes(in, 1)) return INSN_ENODATA;
    const uint8_t b = peek(in, 0);
    op->bytes[0] = b;
    op->nbytes = 1;
    in->next_byte++;

    if (vex_present(in)) {
        const uint8_t pp = vex_pp(in);
        in->attr = vex_attr_lookup(b, vex_map(in), pp);
        // These forms encode operand size in pp, where 1 stands for a 66 prefix; W = 1 takes
        // precedence over it.
        if ((in->attr & INSN_SCALABLE) && pp == 1 && !vex_w(in)) in->opnd_bytes = 2;
        // A group opcode passes without INSN_VEX_OK for now: its entry is known only after ModRM,
        // and insn_parse_modrm checks it there.
        if (((in->attr & INSN_EVEX_ONLY) && !evex_present(in)) ||
            (!(in->attr & INSN_VEX_OK) && insn_group(in->attr) == 0)) {
            in->attr = 0;
            return INSN_EINVAL;
        }
    } else if (in->rex_prefix.nbytes == 2) {
        // REX2 names the map in bit 7 of its second byte, so no 0F appears in the stream and the
        // opcode is a single byte.
        if (in->rex_prefix.bytes[1] & 0x80)
            in->attr = escape_attr_lookup(b, last_prefix_id(in), insn_primary_table[0x0f]);
        else
            in->attr = insn_primary_table[b];
    } else {
        in->attr = insn_primary_table[b];
        // Each escape leads to the next table: for 0F 38 F0 the primary entry of 0F is an escape,
        // its entry for 38 another, and F0 ends the chain with three opcode bytes.
        while (insn_escape(in->attr)) {
            if (!have_bytes(in, 1)) return INSN_ENODATA;
            const uint8_t e = peek(in, 0);
            op->bytes[op->nbytes++] = e;
            in->next_byte++;
            in->attr = escape_attr_lookup(e, last_prefix_id(in), in->attr);
        }
        if (in->attr & (INSN_VEX_ONLY | INSN_EVEX_ONLY)) {
            in->attr = 0;
            return INSN_EINVAL;
        }
    }
    op->got = 1;
    return 0;
}

int32_t insn_parse_modrm(insn* in) {
    if (in->modrm.got) return 0;
    if (!in->opcode.got) {
        const int32_t r = insn_parse_opcode(in);
        if (r) return r;
    }
    if (in->attr & INSN_MODRM) {
        if (!have_bytes(in, 1)) return INSN_ENODATA;
        const uint8_t m = peek(in, 0);
        in->modrm.value = m;
        in->modrm.nbytes = 1;
        in->next_byte++;
        // The group table's column is the VEX pp, or the last legacy prefix when there is no VEX;
        // the two number 66, F3 and F2 alike.
        if (insn_group(in->attr)) {
            const int id = vex_present(in) ? vex_pp(in) : last_prefix_id(in);
            in->attr = group_attr_lookup(m, id, in->attr);
            if (vex_present(in) && !(in->attr & INSN_VEX_OK)) {
                in->attr = 0;
                return INSN_EINVAL;
            }
        }
    }
    // Has to follow the group lookup, whose entry may carry INSN_FORCE64. The size set here can
    // decide how long the immediate is.
    if (in->x86_64 && (in->attr & INSN_FORCE64)) in->opnd_bytes = 8;
    in->modrm.got = 1;
    return 0;
}

int32_t insn_parse_displacement(insn* in) {
    if (in->displacement.got) return 0;
    if (!in->modrm.got) {
        const int32_t r = insn_parse_modrm(in);
        if (r) return r;
    }
    const uint8_t m = static_cast<uint8_t>(in->modrm.value);
    const int mod = modrm_register_only(in) ? 3 : m >> 6;
    const int rm = m & 7;
    const bool has_modrm = in->modrm.nbytes != 0;

    if (!in->sib.got) {
        // rm 4 calls for a SIB byte, except in 16-bit addressing, which has none, and in the
        // register form.
        if (has_modrm && in->addr_bytes != 2 && mod != 3 && rm == 4) {
            const int32_t r = read_field(in, &in->sib, 1);
            if (r) return r;
            in->sib.value &= 0xff;
        }
        in->sib.got = 1;
    }

    if (has_modrm && mod != 3) {
        int n = 0;
        if (mod == 1) {
            n = 1;
        } else if (in->addr_bytes == 2) {
            if ((mod == 0 && rm == 6) || mod == 2) n = 2;
        } else {
            // mod 0 normally has no displacement; rm 5 (RIP-relative in 64-bit mode) and SIB base
            // 5 are the exceptions. 8B 04 25 has ModRM 04 and SIB 25, base 5, so four more bytes
            // follow and the instruction is seven long.
            const bool sib_base5 = in->sib.nbytes != 0 && (in->sib.value & 7) == 5;
            if ((mod == 0 && rm == 5) || mod == 2 || (mod == 0 && sib_base5)) n = 4;
        }
        if (n) {
            const int32_t r = read_field(in, &in->displacement, n);
            if (r) return r;
        }
    }
    in->displacement.got = 1;
    return 0;
}

// Comes last because it uses the operand size, which prefixes, opcode and group may each have
// changed by now.
int32_t insn_parse_immediate(insn* in) {
    if (in->immediate.got) return 0;
    if (!in->displacement.got) {
        const int32_t r = insn_parse_displacement(in);
        if (r) return r;
    }
    int32_t r = 0;
    if (in->attr & INSN_MOFFSET) {
        switch (in->addr_bytes) {
            case 2: r = read_field(in, &in->moffset1, 2); break;
            case 4: r = read_field(in, &in->moffset1, 4); break;
            case 8:
                r = read_field(in, &in->moffset1, 4);
                if (!r) r = read_field(in, &in->moffset2, 4);
                break;
            default: r = INSN_ENODATA; break;
        }
        if (r) return r;
        in->moffset1.got = 1;
        in->moffset2.got = 1;
        return 0;
    }

    switch (insn_imm_type(in->attr)) {
        case 0: break;
        case INSN_IMM_BYTE: r = read_field(in, &in->immediate, 1); break;
        case INSN_IMM_WORD: r = read_field(in, &in->immediate, 2); break;
        case INSN_IMM_DWORD: r = read_field(in, &in->immediate, 4); break;
        // Eight bytes fill two 32-bit fields, low half first.
        case INSN_IMM_QWORD:
            r = read_field(in, &in->immediate1, 4);
            if (!r) r = read_field(in, &in->immediate2, 4);
            break;
        case INSN_IMM_PTR:
            // The offset comes first, then the 16-bit selector; direct far pointers have no form
            // with an 8-byte offset.
            if (in->opnd_bytes != 2 && in->opnd_bytes != 4) return INSN_ENODATA;
            r = read_field(in, &in->immediate1, in->opnd_bytes);
            if (!r) {
                if (!have_bytes(in, 2)) return INSN_ENODATA;
                in->immediate2.value = static_cast<int32_t>(take_unsigned16(in));
                in->immediate2.nbytes = 2;
                in->immediate2.got = 1;
            }
            break;
        // An 8-byte operand still has a four-byte immediate here, which the CPU sign-extends: ADD
        // RAX with REX.W is 48 05 and four bytes, six in all.
        case INSN_IMM_VWORD32:
            if (in->opnd_bytes == 2)
                r = read_field(in, &in->immediate, 2);
            else if (in->opnd_bytes == 4 || in->opnd_bytes == 8)
                r = read_field(in, &in->immediate, 4);
            else
                r = INSN_ENODATA;
            break;
        // The full operand size is read, up to eight bytes, as in a MOV of a 64-bit constant into
        // a register.
        case INSN_IMM_VWORD:
            if (in->opnd_bytes == 2) {
                r = read_field(in, &in->immediate, 2);
            } else if (in->opnd_bytes == 4) {
                r = read_field(in, &in->immediate, 4);
            } else if (in->opnd_bytes == 8) {
                r = read_field(in, &in->immediate1, 4);
                if (!r) r = read_field(in, &in->immediate2, 4);
            } else {
                r = INSN_ENODATA;
            }
            break;
        default: r = INSN_ENODATA; break;
    }
    if (r) return r;
    // A further byte follows the first immediate, as in ENTER with its 16-bit size and 8-bit
    // level.
    if (insn_imm_type(in->attr) && (in->attr & INSN_IMM2_BYTE)) {
        r = read_field(in, &in->immediate2, 1);
        if (r) return r;
    }
    in->immediate.got = 1;
    return 0;
}

int32_t decode_instruction(insn* in, const void* buf, int32_t len, insn_mode mode) {
    __builtin_memset(in, 0, sizeof *in);
    // Nothing past the 15 bytes of an instruction is read; a negative
    // length reads nothing.
    if (len > INSN_MAX_LENGTH) len = INSN_MAX_LENGTH;
    if (len < 0) len = 0;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    in->kaddr = p;
    in->next_byte = p;
    in->end_kaddr = p + len;
    in->opnd_bytes = 4;
    if (mode == INSN_MODE_64 || mode == INSN_MODE_KERN) {
        in->x86_64 = 1;
        in->addr_bytes = 8;
    } else {
        in->x86_64 = 0;
        in->addr_bytes = 4;
    }

    // Each step first runs the one before it if needed, so this call covers prefixes, opcode,
    // ModRM and SIB.
    int32_t r = insn_parse_displacement(in);
    if (r) return r;
    r = insn_parse_immediate(in);
    if (r) return r;
    // Counts everything consumed, an emulation signature included, so it is the distance to the
    // next instruction.
    in->length = static_cast<uint8_t>(in->next_byte - in->kaddr);
    const bool complete = in->opcode.got && in->modrm.got && in->sib.got && in->displacement.got && in->immediate.got;
    return complete ? 0 : INSN_EINVAL;
}

}  // namespace boot
