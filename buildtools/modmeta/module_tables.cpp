/*
 * Derives the tables a module needs about its own code and turns them into sections to append.
 * derive_tables first scans the relocations of each text section for return-thunk jumps, calls and
 * static calls, then translates the call-frame information into unwinder rows. On that path
 * read_frames decodes the entries, run_cfa plays their instructions and to_orc converts each
 * resulting state. table_sections then writes the records as zeros with relocations that fill in
 * the addresses. It relies on the check in derive_tables that each text section has a section
 * symbol.
 */
#include "module_tables.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace modmeta {
namespace {

constexpr uint8_t op_call = 0xe8, op_jmp = 0xe9, op_0f = 0x0f;
constexpr const char *return_thunk = "__x86_return_thunk";
constexpr const char *static_call_prefix = "__SCT__";

// Empty sections are left out, so they need neither a scan nor a section symbol.
bool is_text(const elf_section &s) {
    return s.type == SHT_PROGBITS && (s.flags & SHF_ALLOC) && (s.flags & SHF_EXECINSTR) && s.size;
}

// The symbol's place when it is defined in a section of the object.
std::optional<code_place> place_of(const elf_object &obj, const elf_rela &r) {
    const elf_symbol &s = obj.symbols[r.sym];
    // The second test also drops reserved indices such as SHN_ABS, which name no section.
    if (s.shndx == SHN_UNDEF || s.shndx >= obj.sections.size()) return std::nullopt;
    // In a relocatable object the value is an offset in the section, so a section symbol of value
    // 0 with addend 0x40 gives offset 0x40.
    return code_place{s.shndx, s.value + uint64_t(r.addend)};
}

// Sites found from the relocations of one text section: a rel32 operand
// (addend -4) right after a call, jmp or jcc opcode.
bool scan_sites(const elf_object &obj, unsigned text, module_tables &t, std::string &error) {
    // The entries come sorted by offset, so the sites of a section are recorded in address order.
    auto relocs = obj.relocations_for(text, error);
    if (!relocs) return false;
    const uint8_t *code = obj.bytes.data() + obj.sections[text].offset;
    for (const elf_rela &r : *relocs) {
        // A rel32 counts from the end of its four bytes, so addend -4 means the symbol itself. An
        // offset of 0 leaves no room for an opcode before the operand. RIP-relative operands also
        // pass, but the byte before them is a ModRM of 0x05 to 0x3d, which matches none of the
        // opcodes below.
        if ((r.type != R_X86_64_PLT32 && r.type != R_X86_64_PC32) || r.addend != -4 || r.offset < 1) continue;
        const std::string &target = obj.symbols[r.sym].name;
        const uint8_t op = code[r.offset - 1];
        // jcc rel32 has two opcode bytes, 0f 80 to 0f 8f. For 0f 84 at 0x20 the relocation is at
        // 0x22, so the site is two bytes back, while a jmp or call starts one byte back.
        const bool jcc = r.offset >= 2 && code[r.offset - 2] == op_0f && (op & 0xf0) == 0x80;
        if (target == return_thunk) {
            if (op == op_jmp) {
                t.return_sites.push_back({text, r.offset - 1});
            } else if (jcc) {
                t.return_sites.push_back({text, r.offset - 2});
            } else {
                // A return site is recorded as a jump, so a call to the thunk or its address in an
                // operand cannot be expressed and stops the run.
                error = obj.sections[text].name + "+" + std::to_string(r.offset) +
                        ": the return thunk is reached other than by a jump";
                return false;
            }
            continue;
        }
        if (op != op_call) continue;
        t.call_sites.push_back({text, r.offset - 1});
        // A static call is listed in both tables. The symbol index is kept because the record also
        // refers to the trampoline.
        if (target.rfind(static_call_prefix, 0) == 0 && obj.symbols[r.sym].shndx == SHN_UNDEF)
            t.static_calls.push_back({{text, r.offset - 1}, r.sym});
    }
    return true;
}

// ---- Call-frame information (".debug_frame") -------------------------------

constexpr unsigned dw_rbp = 6, dw_rsp = 7, dw_ra = 16;

// A cursor over the bytes from p up to end. A failed read clears ok, which nothing sets again, so
// callers may do several reads and test once.
struct reader {
    const uint8_t *p, *end;
    bool ok = true;
    // Seven bits per byte, lowest first, with the top bit set on all but the last: 90 01 gives
    // 0x10 + (1 << 7) = 144. An eleventh byte would shift past 63 and fails.
    uint64_t uleb() {
        uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (p >= end || shift > 63) return ok = false, 0;
            uint8_t b = *p++;
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
    }
    int64_t sleb() {
        int64_t v = 0;
        unsigned shift = 0;
        uint8_t b;
        do {
            if (p >= end || shift > 63) return ok = false, 0;
            b = *p++;
            v |= int64_t(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        // Bit 0x40 of the last byte is the sign. The single byte 0x78 gives v = 120 and shift = 7,
        // and or-ing in -128 makes it -8.
        if (shift < 64 && (b & 0x40)) v |= -(int64_t(1) << shift);
        return v;
    }
    template <typename T>
    T fixed() {
        T v{};
        if (size_t(end - p) < sizeof v) return ok = false, v;
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        return v;
    }
};

// The rule set at one instruction: the CFA as register + offset, where the
// return address and the caller's rbp were saved.
struct cfa_state {
    // The defaults describe function entry, where rsp points at the return address and the CFA is
    // 8 above it.
    unsigned cfa_reg = dw_rsp;
    int64_t cfa_off = 8;
    bool rbp_saved = false;
    // Relative to the CFA, as is ra_off; it has meaning only while the saved flag is set.
    int64_t rbp_off = 0;
    bool ra_saved = false;
    int64_t ra_off = 0;
    bool operator==(const cfa_state &) const = default;
};

// What the FDEs of one CIE share: the factors for address steps and save offsets, and the
// instructions that set up the starting state. The pointers lead into the object's bytes, which
// must outlive it.
struct cie_info {
    uint64_t code_align = 1;
    int64_t data_align = -8;
    const uint8_t *insns = nullptr, *insns_end = nullptr;
};

// Runs CFA instructions from `state`; each rule change at a new address is
// recorded in rows.
bool run_cfa(reader r, const cie_info &cie, uint64_t &loc, cfa_state &state, const cfa_state &initial,
             std::vector<std::pair<uint64_t, cfa_state>> *rows, std::string &error) {
    std::vector<cfa_state> stack;
    // Only rbp and the return address matter to the unwinder rows. Rules for other registers are
    // decoded, to stay in step with the bytes, and then dropped.
    auto set_reg = [&](uint64_t reg, int64_t off, bool saved) {
        if (reg == dw_rbp) {
            state.rbp_saved = saved;
            state.rbp_off = off;
        } else if (reg == dw_ra) {
            state.ra_saved = saved;
            state.ra_off = off;
        }
    };
    // Goes back to the rule the CIE set up, not to the one in force before the last change.
    auto restore_reg = [&](uint64_t reg) {
        if (reg == dw_rbp) set_reg(reg, initial.rbp_off, initial.rbp_saved);
        if (reg == dw_ra) set_reg(reg, initial.ra_off, initial.ra_saved);
    };
    // Stores the state before moving on, so a row includes all changes made at its address. The
    // state after the last advance is not stored here; the caller adds it.
    auto advance = [&](uint64_t delta) {
        if (rows) rows->push_back({loc, state});
        loc += delta * cie.code_align;
    };
    while (r.ok && r.p < r.end) {
        uint8_t op = *r.p++;
        // The top two bits select the three compact forms, with the operand in the low six. For 86
        // 02 this is form 2 with register 6, so with a data factor of -8 rbp is saved at CFA - 16.
        switch (op >> 6) {
            case 1: advance(op & 0x3f); continue;
            case 2: set_reg(op & 0x3f, int64_t(r.uleb()) * cie.data_align, true); continue;
            case 3: restore_reg(op & 0x3f); continue;
        }
        switch (op) {
            case 0x00:  // nop
                break;
            case 0x02: advance(r.fixed<uint8_t>()); break;
            case 0x03: advance(r.fixed<uint16_t>()); break;
            case 0x04: advance(r.fixed<uint32_t>()); break;
            case 0x05: {  // offset_extended
                uint64_t reg = r.uleb();
                set_reg(reg, int64_t(r.uleb()) * cie.data_align, true);
                break;
            }
            case 0x11: {  // offset_extended_sf
                uint64_t reg = r.uleb();
                set_reg(reg, r.sleb() * cie.data_align, true);
                break;
            }
            case 0x06:  // restore_extended
                restore_reg(r.uleb());
                break;
            case 0x07:  // undefined
            case 0x08:  // same_value
                set_reg(r.uleb(), 0, false);
                break;
            // Saves the whole state, including the CFA rule, for the matching 0x0b; code after an
            // early return typically needs the earlier frame back.
            case 0x0a: stack.push_back(state); break;
            case 0x0b:
                if (stack.empty()) {
                    error = "call-frame information restores a state it never saved";
                    return false;
                }
                state = stack.back();
                stack.pop_back();
                break;
            case 0x0c:  // def_cfa
                state.cfa_reg = unsigned(r.uleb());
                state.cfa_off = int64_t(r.uleb());
                break;
            case 0x12:  // def_cfa_sf
                state.cfa_reg = unsigned(r.uleb());
                // The signed forms are scaled by the data factor and the unsigned ones are not: -2
                // * -8 gives an offset of 16.
                state.cfa_off = r.sleb() * cie.data_align;
                break;
            case 0x0d: state.cfa_reg = unsigned(r.uleb()); break;
            case 0x0e: state.cfa_off = int64_t(r.uleb()); break;
            case 0x13: state.cfa_off = r.sleb() * cie.data_align; break;
            // The operand has no effect on the rows but must be consumed, or its bytes would be
            // taken for instructions.
            case 0x2e:  // GNU_args_size
                (void)r.uleb();
                break;
            // Skipping is not possible, as the length of an unknown instruction's operands is
            // unknown too.
            default: error = "call-frame instruction " + std::to_string(op) + " has no unwinder form"; return false;
        }
    }
    if (!r.ok) error = "truncated call-frame instructions";
    return r.ok;
}

// Converts one state, or fails if the row format cannot hold it. After push rbp and mov rbp, rsp
// the CFA is rbp + 16 and rbp is saved at -16, which gives the base pointer with sp_offset 16 and
// bp_offset -16.
bool to_orc(const cfa_state &s, orc_entry &e, std::string &error) {
    u16 sp_reg;
    if (s.cfa_reg == dw_rsp)
        sp_reg = orc_reg_sp;
    else if (s.cfa_reg == dw_rbp)
        sp_reg = orc_reg_bp;
    else {
        error = "CFA in register " + std::to_string(s.cfa_reg) + " has no unwinder form";
        return false;
    }
    // The entry has no field for the return address, so only its usual place right below the CFA
    // is accepted.
    if (!s.ra_saved || s.ra_off != -8) {
        error = "return address not at CFA - 8";
        return false;
    }
    // Both offsets are stored in 16 bits; a larger frame must fail here, not be cut by the casts
    // below.
    if (s.cfa_off < INT16_MIN || s.cfa_off > INT16_MAX || s.rbp_off < INT16_MIN || s.rbp_off > INT16_MAX) {
        error = "frame offset out of range";
        return false;
    }
    e.sp_offset = s16(s.cfa_off);
    e.bp_offset = s.rbp_saved ? s16(s.rbp_off) : 0;
    e.info = orc_info(sp_reg, s.rbp_saved ? orc_reg_prev_sp : orc_reg_undefined, orc_type_call);
    return true;
}

// One function's range and states. The end is exclusive and an offset in the section of start: a
// start of 0x40 and a range of 0x30 give 0x70.
struct fde_rows {
    code_place start;
    uint64_t end;
    std::vector<std::pair<uint64_t, cfa_state>> rows;  // address, state from there
};

bool read_frames(const elf_object &obj, std::vector<fde_rows> &fdes, std::string &error) {
    int idx = obj.index_of(".debug_frame");
    if (idx < 0) {
        error = "no call-frame information (.debug_frame): build with -g";
        return false;
    }
    const elf_section &fs = obj.sections[unsigned(idx)];
    auto relocs = obj.relocations_for(unsigned(idx), error);
    if (!relocs) return false;
    // Keyed by offset, so that an FDE can find the relocation on its address field.
    std::map<uint64_t, elf_rela> reloc_at;
    for (const elf_rela &r : *relocs) reloc_at[r.offset] = r;
    const uint8_t *base = obj.bytes.data() + fs.offset;
    std::map<uint64_t, cie_info> cies;
    for (uint64_t off = 0; off + 4 <= fs.size;) {
        reader r{base + off, base + fs.size};
        uint32_t len = r.fixed<uint32_t>();
        // 0xffffffff introduces the 64-bit format, which is not read. The subtraction cannot wrap,
        // as the loop condition ensures off + 4 <= size.
        if (len == 0xffffffff || len > fs.size - off - 4) {
            error = ".debug_frame: bad entry length";
            return false;
        }
        const uint64_t next = off + 4 + len;
        // From here reads are bounded by this entry instead of the whole section. Its length
        // excludes the length field: an entry at 0x18 with length 0x1c ends at 0x38.
        r.end = base + next;
        const uint64_t id_off = off + 4;
        uint32_t id = r.fixed<uint32_t>();
        if (id == 0xffffffff) {  // CIE
            cie_info cie;
            uint8_t version = r.fixed<uint8_t>();
            std::string aug;
            while (r.ok && r.p < r.end && *r.p) aug += char(*r.p++);
            r.p++;
            // An augmentation string can add fields whose layout this parser does not know, so
            // only an empty one is accepted.
            if (!aug.empty() || (version != 1 && version != 3 && version != 4)) {
                error = ".debug_frame: unsupported CIE";
                return false;
            }
            if (version == 4) {
                uint8_t addr_size = r.fixed<uint8_t>();
                uint8_t seg_size = r.fixed<uint8_t>();
                if (addr_size != 8 || seg_size != 0) {
                    error = ".debug_frame: unsupported CIE address size";
                    return false;
                }
            }
            cie.code_align = r.uleb();
            cie.data_align = r.sleb();
            // Version 1 stores the return-address register as a plain byte, later versions as a
            // ULEB.
            uint64_t ra = version == 1 ? r.fixed<uint8_t>() : r.uleb();
            if (!r.ok || ra != dw_ra) {
                error = ".debug_frame: unsupported CIE";
                return false;
            }
            cie.insns = r.p;
            cie.insns_end = r.end;
            cies[off] = cie;
        } else {  // FDE: id is the CIE's offset
            auto ci = cies.find(id);
            // In a relocatable object the function's address comes from the relocation, so the
            // value stored in the field is read only to step over it.
            auto rel = reloc_at.find(r.p - base);
            if (ci == cies.end() || rel == reloc_at.end() || rel->second.type != R_X86_64_64) {
                error = ".debug_frame: FDE at " + std::to_string(id_off - 4) + " without its CIE or address";
                return false;
            }
            (void)r.fixed<uint64_t>();
            uint64_t range = r.fixed<uint64_t>();
            auto start = place_of(obj, rel->second);
            // The start is checked against the size first, so that the subtraction for the range
            // cannot wrap.
            if (!start || !is_text(obj.sections[start->section]) || start->offset > obj.sections[start->section].size ||
                range > obj.sections[start->section].size - start->offset) {
                error = ".debug_frame: FDE outside the text";
                return false;
            }
            fde_rows f{*start, start->offset + range, {}};
            cfa_state initial, state;
            uint64_t loc = start->offset;
            // The CIE's instructions run once per FDE and record no rows; their result is both the
            // starting state and what restore instructions return to.
            if (!run_cfa({ci->second.insns, ci->second.insns_end}, ci->second, loc, initial, initial, nullptr, error))
                return false;
            state = initial;
            if (!run_cfa({r.p, r.end}, ci->second, loc, state, initial, &f.rows, error)) return false;
            // The last state holds up to the function's end. With a start of 0x40, one advance by
            // 1 and a CFA offset then set to 16, run_cfa stores the row for 0x40 and this adds the
            // one for 0x41.
            f.rows.push_back({loc, state});
            fdes.push_back(std::move(f));
        }
        off = next;
    }
    return true;
}

// Unwinder rows of every text section: the rows of each function, and an
// undefined entry wherever no function's information applies.
bool derive_unwind(const elf_object &obj, std::vector<unwind_row> &out, std::string &error) {
    std::vector<fde_rows> fdes;
    if (!read_frames(obj, fdes, error)) return false;
    // The checks below compare neighbours, so functions of one section must be together and in
    // address order.
    std::sort(fdes.begin(), fdes.end(), [](auto &a, auto &b) { return a.start < b.start; });
    const orc_entry undefined{0, 0, orc_info(orc_reg_undefined, orc_reg_undefined, orc_type_undefined)};
    // A row holds until the next one, so an entry equal to the previous one is dropped. At the
    // same address the later entry replaces the earlier one. A new section gets its own first row
    // even if the entry is equal.
    auto push = [&](code_place p, const orc_entry &e) {
        if (!out.empty() && out.back().ip.section == p.section) {
            if (out.back().ip.offset == p.offset) {
                out.back().entry = e;
                return;
            }
            if (std::memcmp(&out.back().entry, &e, sizeof e) == 0) return;
        }
        out.push_back({p, e});
    };
    for (size_t i = 0; i < fdes.size(); i++) {
        const fde_rows &f = fdes[i];
        const bool new_section = i == 0 || fdes[i - 1].start.section != f.start.section;
        if (!new_section && fdes[i - 1].end > f.start.offset) {
            error = "overlapping call-frame information in " + obj.sections[f.start.section].name;
            return false;
        }
        // Code before the first described function would otherwise have no row that covers it.
        if (new_section && f.start.offset > 0) push({f.start.section, 0}, undefined);
        for (const auto &[addr, state] : f.rows) {
            // A state that begins at or after the end would describe bytes outside this function.
            if (addr >= f.end) break;
            orc_entry e;
            if (!to_orc(state, e, error)) {
                error = obj.sections[f.start.section].name + "+" + std::to_string(addr) + ": " + error;
                return false;
            }
            push({f.start.section, addr}, e);
        }
        // If the next function starts right at the end, its first row takes over. Otherwise an
        // undefined row closes this one: with an end of 0x70 and the next start at 0x80, it covers
        // 0x70 to 0x7f.
        const bool next_adjacent =
            i + 1 < fdes.size() && fdes[i + 1].start.section == f.start.section && fdes[i + 1].start.offset == f.end;
        if (!next_adjacent && f.end < obj.sections[f.start.section].size) push({f.start.section, f.end}, undefined);
    }
    return true;
}

// Appends the value's bytes as they are in memory, so T must be a plain record with the layout the
// section needs.
template <typename T>
void put(std::vector<uint8_t> &b, const T &v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

}  // namespace

std::optional<module_tables> derive_tables(const elf_object &obj, std::string &error) {
    module_tables t;
    for (unsigned i = 0; i < obj.sections.size(); i++)
        if (is_text(obj.sections[i]) && !scan_sites(obj, i, t, error)) return std::nullopt;
    if (!derive_unwind(obj, t.unwind, error)) return std::nullopt;
    // code_ref casts the symbol index to unsigned without a test, so a result of -1 has to be
    // caught here.
    for (unsigned i = 0; i < obj.sections.size(); i++)
        if (is_text(obj.sections[i]) && obj.section_symbol(i) < 0) {
            error = obj.sections[i].name + ": no section symbol";
            return std::nullopt;
        }
    return t;
}

std::vector<added_section> table_sections(const elf_object &obj, const module_tables &t,
                                          const std::array<uint8_t, orc_header_size> &header) {
    // PC32 stores the target minus the address of the field itself. A field at 8 for code offset
    // 0x40 gets addend 0x40 and becomes text + 0x40 - (table + 8).
    auto code_ref = [&](uint64_t at, const code_place &p) {
        return elf_rela{at, R_X86_64_PC32, uint32_t(obj.section_symbol(p.section)), int64_t(p.offset)};
    };
    auto sites = [&](const char *name, const std::vector<code_place> &places) {
        added_section s{name, SHT_PROGBITS, SHF_ALLOC, 4, sizeof(code_site), {}, {}};
        for (const code_place &p : places) {
            // The size before put is the offset of the record about to be added, so the relocation
            // must be made first.
            s.relocations.push_back(code_ref(s.bytes.size(), p));
            put(s.bytes, code_site{0});
        }
        return s;
    };
    std::vector<added_section> out;
    out.push_back(sites(".return_sites", t.return_sites));
    out.push_back(sites(".call_sites", t.call_sites));
    // This section is left out when there are no static calls, unlike the site tables above, which
    // are added even when empty.
    if (!t.static_calls.empty()) {
        added_section s{".static_call_sites", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 4, sizeof(static_call_site), {}, {}};
        for (const static_call &c : t.static_calls) {
            s.relocations.push_back(code_ref(s.bytes.size(), c.site));
            // The second field starts at byte 4 of the record. The constant is the addend, so it
            // ends up added to the distance to the trampoline.
            s.relocations.push_back({s.bytes.size() + 4, R_X86_64_PC32, c.trampoline, int64_t(static_call_site_tramp)});
            put(s.bytes, static_call_site{0, 0});
        }
        out.push_back(s);
    }
    // Addresses and entries go to two sections but are filled in the same loop, so item i of one
    // belongs to item i of the other. Neither may be sorted or filtered alone.
    std::vector<code_place> ips;
    added_section entries{".orc_unwind", SHT_PROGBITS, SHF_ALLOC, 2, sizeof(orc_entry), {}, {}};
    for (const unwind_row &r : t.unwind) {
        ips.push_back(r.ip);
        put(entries.bytes, r.entry);
    }
    // The addresses have the form of site records, so sites is reused and only the entry size is
    // replaced.
    added_section ip = sites(".orc_unwind_ip", ips);
    ip.entsize = sizeof(orc_ip);
    out.push_back(ip);
    out.push_back(entries);
    out.push_back(
        {".orc_header", SHT_PROGBITS, SHF_ALLOC, 4, 0, std::vector<uint8_t>(header.begin(), header.end()), {}});
    out.push_back({".codetag.alloc_tags", SHT_PROGBITS, SHF_ALLOC, 8, 0, {}, {}});
    return out;
}

}  // namespace modmeta
