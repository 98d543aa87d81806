/*
 * Turns sections of a module file into checked values: modinfo pairs, symbol checksums, and code
 * places taken from the relocations that fill the site and unwinder tables. The functions need a
 * ko_file whose parse() has succeeded, since they rely on its bounds check of section contents.
 * Results go into containers the caller passes in, which may be partly filled when a function
 * returns false. read_code_table does the common work for the code tables, and parse_module_tables
 * calls it for each one before pairing static-call keys and unwinder entries.
 */
#include "ko_file.h"

namespace modhost {

bool parse_modinfo(const ko_file &elf, std::map<std::string, std::string> &info) {
    int idx = elf.find(".modinfo");
    if (idx < 0 || elf.sh(unsigned(idx)).sh_type == SHT_NOBITS) return false;
    const char *p = reinterpret_cast<const char *>(elf.data(unsigned(idx)));
    size_t size = elf.sh(unsigned(idx)).sh_size;
    // The final zero byte is what stops the string constructor below from reading past the
    // section.
    if (size == 0 || p[size - 1] != 0) return false;
    for (size_t off = 0; off < size;) {
        std::string entry(p + off);
        // For "license=GPL" the entry is 11 characters, so off moves 12 bytes, past the
        // terminator. The split at the first '=' leaves any later one in the value.
        off += entry.size() + 1;
        if (entry.empty()) continue;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) return false;
        info.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // first one wins
    }
    return true;
}

bool parse_versions(const ko_file &elf, std::map<std::string, uint32_t> &versions, std::string &why) {
    int idx = elf.find("__versions");
    // Unlike a missing .modinfo, a missing checksum section is accepted and leaves the map as it
    // was.
    if (idx < 0) return true;
    const Elf64_Shdr &vs = elf.sh(unsigned(idx));
    if (vs.sh_type == SHT_NOBITS || vs.sh_size % sizeof(versions_record)) {
        why = "bad __versions size";
        return false;
    }
    for (size_t off = 0; off < vs.sh_size; off += sizeof(versions_record)) {
        versions_record r;
        std::memcpy(&r, elf.data(unsigned(idx)) + off, sizeof r);
        // A name must leave room for its terminator, so at most 55 of the 56 bytes are characters;
        // emplace below depends on that to find the end.
        if (strnlen(r.name, sizeof r.name) == sizeof r.name) {
            why = "unterminated __versions name";
            return false;
        }
        versions.emplace(r.name, uint32_t(r.crc));
    }
    return true;
}

bool check_relocation_tables(const ko_file &elf, std::string &why) {
    for (unsigned r = 0; r < elf.count(); r++) {
        const Elf64_Shdr &rs = elf.sh(r);
        if (rs.sh_type == SHT_REL) {
            why = "REL relocations are not supported";
            return false;
        }
        if (rs.sh_type != SHT_RELA) continue;
        // sh_info is tested first because it indexes the section table just below. Symbol indexes
        // are later bounded by the one symbol table ko_file accepted, so sh_link has to name it.
        if (rs.sh_info >= elf.count() || rs.sh_link != elf.symtab() || rs.sh_entsize != sizeof(Elf64_Rela) ||
            rs.sh_size % sizeof(Elf64_Rela)) {
            why = "bad relocation section " + elf.name(r);
            return false;
        }
        const Elf64_Shdr &target = elf.sh(rs.sh_info);
        // Tables for sections that are not loaded, such as debug information, are passed over
        // without looking at their entries.
        if (!(target.sh_flags & SHF_ALLOC)) continue;
        for (uint64_t off = 0; off < rs.sh_size; off += sizeof(Elf64_Rela)) {
            Elf64_Rela rel;
            std::memcpy(&rel, elf.data(r) + off, sizeof rel);
            uint32_t type = ELF64_R_TYPE(rel.r_info);
            unsigned width;
            switch (type) {
                // This continue moves the entry loop on, so a no-op relocation is accepted without
                // a look at its symbol or offset.
                case R_X86_64_NONE: continue;
                case R_X86_64_64:
                case R_X86_64_PC64: width = 8; break;
                case R_X86_64_PC32:
                case R_X86_64_PLT32:
                case R_X86_64_32:
                case R_X86_64_32S: width = 4; break;
                default: why = "unknown relocation type " + std::to_string(type); return false;
            }
            // The offset is compared before the subtraction so that it cannot wrap. With a 16-byte
            // target and width 8, offset 8 passes and offset 9 fails, as 8 exceeds the 7 bytes
            // left.
            if (ELF64_R_SYM(rel.r_info) >= elf.nsyms() || rel.r_offset > target.sh_size ||
                width > target.sh_size - rel.r_offset) {
                why = "relocation out of bounds in " + elf.name(r);
                return false;
            }
        }
    }
    return true;
}

namespace {

bool is_text(const Elf64_Shdr &s) {
    return s.sh_type == SHT_PROGBITS && (s.sh_flags & SHF_ALLOC) && (s.sh_flags & SHF_EXECINSTR);
}

// The relocations of section `table` by offset; false when two share one.
bool relocations_of(const ko_file &elf, unsigned table, std::map<uint64_t, Elf64_Rela> &out) {
    for (unsigned r = 0; r < elf.count(); r++) {
        const Elf64_Shdr &rs = elf.sh(r);
        if (rs.sh_type != SHT_RELA || rs.sh_info != table) continue;
        for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= rs.sh_size; off += sizeof(Elf64_Rela)) {
            Elf64_Rela rel;
            std::memcpy(&rel, elf.data(r) + off, sizeof rel);
            if (!out.emplace(rel.r_offset, rel).second) return false;
        }
    }
    return true;
}

// Reads table `name` of `entsize`-byte entries whose field at `field` names
// code through one relocation of `type` each.
bool read_code_table(const ko_file &elf, const char *name, unsigned entsize, unsigned field, uint32_t type,
                     std::vector<code_ref> &out, std::string &why,
                     std::map<uint64_t, Elf64_Rela> *relocs_out = nullptr) {
    int idx = elf.find(name);
    if (idx < 0) return true;
    const Elf64_Shdr &ts = elf.sh(unsigned(idx));
    std::map<uint64_t, Elf64_Rela> relocs;
    if (ts.sh_type != SHT_PROGBITS || ts.sh_size % entsize || !relocations_of(elf, unsigned(idx), relocs)) {
        why = std::string("malformed ") + name;
        return false;
    }
    for (uint64_t i = 0; i < ts.sh_size / entsize; i++) {
        const std::string entry = std::string(name) + " entry " + std::to_string(i);
        // An entry is found by the place its relocation patches: with 8-byte entries and field 0,
        // entry 2 needs a relocation at offset 16. The bytes stored in the entry are not
        // consulted.
        auto it = relocs.find(i * entsize + field);
        if (it == relocs.end() || ELF64_R_TYPE(it->second.r_info) != type) {
            why = entry + " is not a relocation of the expected kind";
            return false;
        }
        uint64_t symi = ELF64_R_SYM(it->second.r_info);
        if (symi >= elf.nsyms()) {
            why = entry + " has a bad symbol";
            return false;
        }
        Elf64_Sym s = elf.sym(symi);
        if (s.st_shndx == SHN_UNDEF || s.st_shndx >= elf.count() || !is_text(elf.sh(s.st_shndx))) {
            why = entry + " is a relocation against " +
                  (s.st_shndx && s.st_shndx < elf.count() ? elf.name(s.st_shndx) : std::string("no section")) +
                  ", not the module's text";
            return false;
        }
        // A negative addend is added modulo 2^64. From st_value 0x10, -0x8 gives 0x8, while -0x20
        // gives a huge number that the size test below rejects.
        uint64_t offset = s.st_value + uint64_t(it->second.r_addend);
        if (offset >= elf.sh(s.st_shndx).sh_size || s.st_value > elf.sh(s.st_shndx).sh_size) {
            why = entry + " lies outside " + elf.name(s.st_shndx);
            return false;
        }
        out.push_back({s.st_shndx, offset});
        // Erasing used relocations leaves just those that no entry's field claimed. For static
        // calls these should be the keys, which the caller resolves itself.
        relocs.erase(it);
    }
    if (relocs_out)
        *relocs_out = std::move(relocs);
    else if (!relocs.empty()) {
        why = std::string(name) + " has relocations outside its entries";
        return false;
    }
    return true;
}

}  // namespace

// The code vectors of t are appended to, so t should start empty; a table absent from the file
// leaves its vector as it was.
bool parse_module_tables(const ko_file &elf, module_tables &t, std::string &why) {
    if (!read_code_table(elf, "__mcount_loc", 8, 0, R_X86_64_64, t.fentry_calls, why) ||
        !read_code_table(elf, "__patchable_function_entries", 8, 0, R_X86_64_64, t.paddings, why) ||
        !read_code_table(elf, ".return_sites", sizeof(code_site), 0, R_X86_64_PC32, t.return_sites, why) ||
        !read_code_table(elf, ".call_sites", sizeof(code_site), 0, R_X86_64_PC32, t.call_sites, why) ||
        !read_code_table(elf, ".orc_unwind_ip", sizeof(orc_ip), 0, R_X86_64_PC32, t.orc_ips, why))
        return false;

    // Static calls: the site against the text, the key a trampoline symbol.
    std::vector<code_ref> sites;
    std::map<uint64_t, Elf64_Rela> keys;
    if (!read_code_table(elf, ".static_call_sites", sizeof(static_call_site), 0, R_X86_64_PC32, sites, why, &keys))
        return false;
    for (size_t i = 0; i < sites.size(); i++) {
        // The addend's flag bits must equal static_call_site_tramp exactly, so a key with a
        // different combination of those bits is refused too.
        auto it = keys.find(i * sizeof(static_call_site) + __builtin_offsetof(static_call_site, key));
        if (it == keys.end() || ELF64_R_TYPE(it->second.r_info) != R_X86_64_PC32 ||
            ELF64_R_SYM(it->second.r_info) >= elf.nsyms() ||
            (it->second.r_addend & static_call_site_flags) != static_call_site_tramp) {
            why = ".static_call_sites entry " + std::to_string(i) + " has no trampoline key";
            return false;
        }
        t.static_calls.push_back({sites[i], ELF64_R_SYM(it->second.r_info)});
        keys.erase(it);
    }
    if (!keys.empty()) {
        why = ".static_call_sites has relocations outside its entries";
        return false;
    }

    // Unwinder: one entry per address, the addresses rising within each section.
    int orc = elf.find(".orc_unwind");
    // Entries and addresses are parallel arrays matched by index, so their counts must agree. An
    // .orc_unwind section without addresses also enters here and must be empty.
    if (!t.orc_ips.empty() || orc >= 0) {
        if (orc < 0 || elf.sh(unsigned(orc)).sh_type != SHT_PROGBITS ||
            elf.sh(unsigned(orc)).sh_size != t.orc_ips.size() * sizeof(orc_entry)) {
            why = ".orc_unwind does not match .orc_unwind_ip";
            return false;
        }
        t.orc.resize(t.orc_ips.size());
        if (!t.orc.empty()) std::memcpy(t.orc.data(), elf.data(unsigned(orc)), t.orc.size() * sizeof(orc_entry));
        std::map<unsigned, uint64_t> last;
        for (size_t i = 0; i < t.orc_ips.size(); i++) {
            // A section's first address is taken as it comes; later ones must be strictly greater.
            // Offsets 0, 16, 16 in one section fail at the third, while addresses of another
            // section in between do not disturb the comparison.
            auto [it, fresh] = last.emplace(t.orc_ips[i].section, t.orc_ips[i].offset);
            if (!fresh && it->second >= t.orc_ips[i].offset) {
                why = ".orc_unwind_ip entry " + std::to_string(i) + " is out of order";
                return false;
            }
            it->second = t.orc_ips[i].offset;
        }
        int header = elf.find(".orc_header");
        if (header < 0 || elf.sh(unsigned(header)).sh_type != SHT_PROGBITS ||
            elf.sh(unsigned(header)).sh_size != orc_header_size) {
            why = "unwinder tables without a valid .orc_header";
            return false;
        }
        t.has_orc_header = true;
        std::memcpy(t.orc_header, elf.data(unsigned(header)), orc_header_size);
    }
    return true;
}

}  // namespace modhost
