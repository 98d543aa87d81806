/*
 * Loads a relocatable object into memory, answers lookups on it and writes a copy with more
 * sections. read_elf_object keeps the raw bytes and builds section and symbol lists whose
 * positions equal the ELF indices, which relocations and the lookups rely on. relocations_for
 * decodes entries on demand from those bytes. write_with_sections leaves the old contents where
 * they are and appends new data, a new name table and a new section header table, then repoints
 * the ELF header.
 */
#include "elf_object.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace modmeta {
namespace {

// The size is compared with what remains after off, because off + size could wrap around 64 bits
// and pass.
bool in_file(const std::vector<uint8_t> &b, uint64_t off, uint64_t size) {
    return off <= b.size() && size <= b.size() - off;
}

// Copies instead of casting the pointer, since file offsets need not be aligned for T. The caller
// must have checked the range.
template <typename T>
T read_at(const std::vector<uint8_t> &b, uint64_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Clears ok on a bad index or a missing terminator but never sets it, so one flag can gather the
// result of many calls.
std::string string_at(const std::vector<uint8_t> &b, const Elf64_Shdr &strtab, uint32_t index, bool &ok) {
    if (index >= strtab.sh_size) {
        ok = false;
        return {};
    }
    const char *start = reinterpret_cast<const char *>(b.data() + strtab.sh_offset + index);
    size_t room = strtab.sh_size - index;
    size_t len = strnlen(start, room);
    // No NUL before the end of the table: with 5 bytes left, a length of 5 means the string runs
    // out of it.
    if (len == room) ok = false;
    return std::string(start, len);
}

}  // namespace

const elf_section *elf_object::section(std::string_view name) const {
    for (const elf_section &s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

std::string_view elf_object::contents(const elf_section &s) const {
    // NOBITS sections have a size but no bytes in the file, so their offset must not be followed.
    if (s.type == SHT_NOBITS) return {};
    // The view points into bytes and is valid only while this object keeps them.
    return {reinterpret_cast<const char *>(bytes.data() + s.offset), s.size};
}

std::optional<elf_object> read_elf_object(const std::string &path, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open";
        return std::nullopt;
    }
    elf_object obj;
    obj.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> &b = obj.bytes;
    if (!in_file(b, 0, sizeof(Elf64_Ehdr)) || std::memcmp(b.data(), ELFMAG, SELFMAG) != 0) {
        error = path + ": not an ELF file";
        return std::nullopt;
    }
    auto eh = read_at<Elf64_Ehdr>(b, 0);
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_REL ||
        eh.e_machine != EM_X86_64 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
        error = path + ": not an x86-64 ELF64 relocatable object";
        return std::nullopt;
    }
    // An e_shnum of 0 is refused here too, because no e_shstrndx is below it.
    if (!in_file(b, eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr)) || eh.e_shstrndx >= eh.e_shnum) {
        error = path + ": section headers out of bounds";
        return std::nullopt;
    }
    // All headers are read before any name, since the name table may be at any index.
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        sh[i] = read_at<Elf64_Shdr>(b, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr));
        if (sh[i].sh_type != SHT_NOBITS && !in_file(b, sh[i].sh_offset, sh[i].sh_size)) {
            error = path + ": section " + std::to_string(i) + " out of bounds";
            return std::nullopt;
        }
    }
    bool ok = true;
    // The null section 0 is kept as well, so that positions in sections match sh_link, sh_info and
    // st_shndx. A bad name only clears ok here; the error is reported once, after the symbols.
    for (unsigned i = 0; i < eh.e_shnum; i++)
        obj.sections.push_back({string_at(b, sh[eh.e_shstrndx], sh[i].sh_name, ok), sh[i].sh_type, sh[i].sh_flags,
                                sh[i].sh_offset, sh[i].sh_size, sh[i].sh_link, sh[i].sh_info, sh[i].sh_addralign,
                                sh[i].sh_entsize});
    for (unsigned i = 0; i < eh.e_shnum && ok; i++) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        // Index 0 is ELF's null section, so a nonzero symtab means that one was already found; a
        // second table is refused.
        if (obj.symtab || sh[i].sh_link >= eh.e_shnum || sh[i].sh_entsize != sizeof(Elf64_Sym)) {
            ok = false;
            break;
        }
        obj.symtab = i;
        const Elf64_Shdr &strtab = sh[sh[i].sh_link];
        // A partial entry at the end is dropped: with 24-byte symbols, a size of 50 yields two.
        // The null symbol stays in the list so that relocation indices fit.
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh[i].sh_size; off += sizeof(Elf64_Sym)) {
            auto sym = read_at<Elf64_Sym>(b, sh[i].sh_offset + off);
            obj.symbols.push_back({string_at(b, strtab, sym.st_name, ok), sym.st_shndx,
                                   uint8_t(ELF64_ST_BIND(sym.st_info)), uint8_t(ELF64_ST_TYPE(sym.st_info)),
                                   sym.st_value});
        }
    }
    if (!ok) {
        error = path + ": bad string or symbol table";
        return std::nullopt;
    }
    return obj;
}

int elf_object::index_of(std::string_view name) const {
    for (unsigned i = 0; i < sections.size(); i++)
        if (sections[i].name == name) return int(i);
    return -1;
}

// The target must be a valid section index. Several RELA sections may apply to it; their entries
// are merged, and having none gives an empty list, not an error.
std::optional<std::vector<elf_rela>> elf_object::relocations_for(unsigned target, std::string &error) const {
    std::vector<elf_rela> out;
    for (const elf_section &rs : sections) {
        if (rs.type != SHT_RELA || rs.info != target) continue;
        // Symbol indices are looked up in symbols, so the section must refer to the very table
        // that list was read from.
        if (rs.link != symtab || rs.entsize != sizeof(Elf64_Rela) || rs.size % sizeof(Elf64_Rela)) {
            error = rs.name + ": bad relocation section";
            return std::nullopt;
        }
        for (uint64_t off = 0; off < rs.size; off += sizeof(Elf64_Rela)) {
            auto r = read_at<Elf64_Rela>(bytes, rs.offset + off);
            if (ELF64_R_SYM(r.r_info) >= symbols.size() || r.r_offset >= sections[target].size) {
                error = rs.name + ": relocation out of bounds";
                return std::nullopt;
            }
            out.push_back({r.r_offset, uint32_t(ELF64_R_TYPE(r.r_info)), uint32_t(ELF64_R_SYM(r.r_info)), r.r_addend});
        }
    }
    // Callers get ascending offsets whatever the order in the file; entries at equal offsets have
    // no fixed order.
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.offset < b.offset; });
    return out;
}

// Searches by type and section index, because section symbols usually have no name of their own.
int elf_object::section_symbol(unsigned shndx) const {
    for (size_t i = 0; i < symbols.size(); i++)
        if (symbols[i].type == STT_SECTION && symbols[i].shndx == shndx) return int(i);
    return -1;
}

int elf_object::symbol_index(std::string_view name) const {
    for (size_t i = 0; i < symbols.size(); i++)
        if (symbols[i].name == name) return int(i);
    return -1;
}

bool write_with_sections(const elf_object &obj, const std::vector<added_section> &added, const std::string &path,
                         std::string &error) {
    std::vector<uint8_t> out = obj.bytes;
    auto eh = read_at<Elf64_Ehdr>(out, 0);
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; i++)
        sh[i] = read_at<Elf64_Shdr>(out, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr));
    // Pads with zeros up to the alignment and returns where the data landed: 13 bytes aligned to 8
    // put the next block at 16. An align of 0 must not get here, as it is a divisor.
    auto append = [&](const void *p, size_t n, uint64_t align) {
        while (out.size() % align) out.push_back(0);
        uint64_t at = out.size();
        out.insert(out.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
        return at;
    };
    // A new name table: the old names, then the added ones.
    const Elf64_Shdr &old_names = sh[eh.e_shstrndx];
    // Old names keep their offsets, so existing sh_name values stay valid. old_names is read only
    // here, before sh grows and may move its elements.
    std::vector<uint8_t> names(obj.bytes.begin() + long(old_names.sh_offset),
                               obj.bytes.begin() + long(old_names.sh_offset + old_names.sh_size));
    auto add_name = [&](const std::string &n) {
        uint32_t at = uint32_t(names.size());
        names.insert(names.end(), n.begin(), n.end());
        names.push_back(0);
        return at;
    };
    for (const added_section &a : added) {
        Elf64_Shdr s{};
        s.sh_name = add_name(a.name);
        s.sh_type = a.type;
        s.sh_flags = a.flags;
        s.sh_addralign = a.addralign;
        s.sh_entsize = a.entsize;
        s.sh_size = a.bytes.size();
        s.sh_offset = append(a.bytes.data(), a.bytes.size(), a.addralign ? a.addralign : 1);
        // Taken before the push, so it is the index the new section gets and the one its RELA
        // section names in sh_info.
        const unsigned index = unsigned(sh.size());
        sh.push_back(s);
        if (a.relocations.empty()) continue;
        std::vector<Elf64_Rela> rela;
        for (const elf_rela &r : a.relocations) {
            // Relocations are taken to patch four bytes: one at offset 8 needs at least 12 bytes
            // of contents.
            if (r.sym >= obj.symbols.size() || r.offset + 4 > a.bytes.size()) {
                error = a.name + ": relocation out of bounds";
                return false;
            }
            rela.push_back({r.offset, ELF64_R_INFO(uint64_t(r.sym), r.type), r.addend});
        }
        Elf64_Shdr rs{};
        rs.sh_name = add_name(".rela" + a.name);
        rs.sh_type = SHT_RELA;
        rs.sh_flags = SHF_INFO_LINK;
        rs.sh_link = obj.symtab;
        rs.sh_info = index;
        rs.sh_addralign = 8;
        rs.sh_entsize = sizeof(Elf64_Rela);
        rs.sh_size = rela.size() * sizeof(Elf64_Rela);
        rs.sh_offset = append(rela.data(), rs.sh_size, 8);
        sh.push_back(rs);
    }
    Elf64_Shdr ns{};
    // Its own name goes in before the size is taken, so the table includes it. The old name table
    // remains as an ordinary section.
    ns.sh_name = add_name(".shstrtab");
    ns.sh_type = SHT_STRTAB;
    ns.sh_addralign = 1;
    ns.sh_size = names.size();
    ns.sh_offset = append(names.data(), names.size(), 1);
    eh.e_shstrndx = uint16_t(sh.size());
    sh.push_back(ns);
    // Indices from SHN_LORESERVE up have special meanings. The file is not opened yet, so this
    // failure leaves no output.
    if (sh.size() >= SHN_LORESERVE) {
        error = "too many sections";
        return false;
    }
    eh.e_shnum = uint16_t(sh.size());
    // The header table goes last, when all offsets are known; only then can the ELF header at the
    // start be overwritten.
    eh.e_shoff = append(sh.data(), sh.size() * sizeof(Elf64_Shdr), 8);
    std::memcpy(out.data(), &eh, sizeof eh);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(out.data()), std::streamsize(out.size()));
    // A failed open ends up here too, since the stream stays in its failed state through the
    // write.
    if (!f) {
        error = path + ": cannot write";
        return false;
    }
    return true;
}

std::vector<std::string> undefined_symbols(const elf_object &obj) {
    std::vector<std::string> names;
    for (const elf_symbol &s : obj.symbols)
        if (s.shndx == SHN_UNDEF && !s.name.empty() && s.bind != STB_LOCAL) names.push_back(s.name);
    // Sorting first brings equal names together, which unique needs to drop them.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Weak definitions count as well; only local and undefined symbols are passed over.
bool defines(const elf_object &obj, std::string_view name) {
    for (const elf_symbol &s : obj.symbols)
        if (s.name == name && s.shndx != SHN_UNDEF && s.bind != STB_LOCAL) return true;
    return false;
}

}  // namespace modmeta
