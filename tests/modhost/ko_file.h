// Parsers of module files (.ko): ELF structure, ".modinfo", "__versions" and
// the relocation tables, every offset and size checked against the file.
#pragma once
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/module_tables.h"

namespace modhost {

struct versions_record {
    uint64_t crc;
    char name[56];
};
static_assert(sizeof(versions_record) == 64);

// A checked view of a module file: an x86-64 ELF64 relocatable object.
class ko_file {
public:
    explicit ko_file(const std::vector<uint8_t> &b) : b_(b) {}

    bool parse(std::string &why) {
        if (b_.size() < sizeof(Elf64_Ehdr) || std::memcmp(b_.data(), ELFMAG, SELFMAG) != 0)
            return fail(why, "not an ELF file");
        std::memcpy(&eh_, b_.data(), sizeof eh_);
        if (eh_.e_ident[EI_CLASS] != ELFCLASS64 || eh_.e_ident[EI_DATA] != ELFDATA2LSB || eh_.e_type != ET_REL ||
            eh_.e_machine != EM_X86_64 || eh_.e_shentsize != sizeof(Elf64_Shdr))
            return fail(why, "not an x86-64 relocatable object");
        if (!in_file(eh_.e_shoff, uint64_t(eh_.e_shnum) * sizeof(Elf64_Shdr)) || eh_.e_shstrndx >= eh_.e_shnum ||
            eh_.e_shnum == 0)
            return fail(why, "section headers out of bounds");
        sh_.resize(eh_.e_shnum);
        std::memcpy(sh_.data(), b_.data() + eh_.e_shoff, eh_.e_shnum * sizeof(Elf64_Shdr));
        for (const Elf64_Shdr &s : sh_) {
            if (s.sh_type != SHT_NOBITS && !in_file(s.sh_offset, s.sh_size))
                return fail(why, "section contents out of bounds");
            if (s.sh_addralign > 4096 || (s.sh_addralign & (s.sh_addralign - 1)))
                return fail(why, "bad section alignment");
        }
        for (unsigned i = 0; i < sh_.size(); i++)
            if (sh_[i].sh_type == SHT_SYMTAB) {
                if (symtab_ || sh_[i].sh_link >= sh_.size() || sh_[i].sh_entsize != sizeof(Elf64_Sym))
                    return fail(why, "bad symbol table");
                symtab_ = i;
            }
        if (!symtab_) return fail(why, "no symbol table");
        return true;
    }

    unsigned count() const { return unsigned(sh_.size()); }
    const Elf64_Shdr &sh(unsigned i) const { return sh_[i]; }
    std::string name(unsigned i) const { return str(sh_[eh_.e_shstrndx], sh_[i].sh_name); }
    int find(const char *name) const {
        for (unsigned i = 0; i < sh_.size(); i++)
            if (this->name(i) == name) return int(i);
        return -1;
    }
    const uint8_t *data(unsigned i) const { return b_.data() + sh_[i].sh_offset; }
    size_t nsyms() const { return sh_[symtab_].sh_size / sizeof(Elf64_Sym); }
    Elf64_Sym sym(size_t i) const {
        Elf64_Sym s;
        std::memcpy(&s, data(symtab_) + i * sizeof s, sizeof s);
        return s;
    }
    std::string sym_name(const Elf64_Sym &s) const { return str(sh_[sh_[symtab_].sh_link], s.st_name); }
    unsigned symtab() const { return symtab_; }

private:
    bool in_file(uint64_t off, uint64_t size) const { return off <= b_.size() && size <= b_.size() - off; }
    std::string str(const Elf64_Shdr &tab, uint32_t index) const {
        if (tab.sh_type != SHT_STRTAB || index >= tab.sh_size) return {};
        const char *p = reinterpret_cast<const char *>(b_.data() + tab.sh_offset + index);
        return std::string(p, strnlen(p, tab.sh_size - index));
    }
    static bool fail(std::string &why, const char *text) {
        why = text;
        return false;
    }

    const std::vector<uint8_t> &b_;
    Elf64_Ehdr eh_{};
    std::vector<Elf64_Shdr> sh_;
    unsigned symtab_ = 0;
};

// ".modinfo" as key -> value; the first of repeated keys wins.
bool parse_modinfo(const ko_file &elf, std::map<std::string, std::string> &info);
// "__versions" as symbol -> checksum.
bool parse_versions(const ko_file &elf, std::map<std::string, uint32_t> &versions, std::string &why);
// Every RELA entry of an allocated section: a known type, a symbol of the
// table, a place inside the section.
bool check_relocation_tables(const ko_file &elf, std::string &why);

// A place in the module's code: a text section and an offset inside it.
struct code_ref {
    unsigned section;
    uint64_t offset;
};

// The site and unwinder tables, read through their relocations: every entry
// that names code must be exactly one relocation against the module's text.
struct module_tables {
    std::vector<code_ref> fentry_calls;  // "__mcount_loc"
    std::vector<code_ref> paddings;      // "__patchable_function_entries"
    std::vector<code_ref> return_sites;
    std::vector<code_ref> call_sites;
    struct static_call {
        code_ref site;
        uint64_t key_symbol;  // symbol index of the trampoline
    };
    std::vector<static_call> static_calls;
    std::vector<code_ref> orc_ips;  // in order within each text section
    std::vector<orc_entry> orc;
    bool has_orc_header = false;
    uint8_t orc_header[orc_header_size] = {};
};
bool parse_module_tables(const ko_file &elf, module_tables &t, std::string &why);

}  // namespace modhost
