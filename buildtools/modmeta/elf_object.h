// Minimal reader of ELF64 relocatable objects: sections and symbols, every
// offset and size checked against the file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modmeta {

struct elf_section {
    std::string name;
    uint32_t type;
    uint64_t flags;
    uint64_t offset;
    uint64_t size;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t addralign = 1;
    uint64_t entsize = 0;
};

struct elf_symbol {
    std::string name;
    uint16_t shndx;
    uint8_t bind;
    uint8_t type;
    uint64_t value;
};

struct elf_rela {
    uint64_t offset;
    uint32_t type;
    uint32_t sym;  // index into elf_object::symbols
    int64_t addend;
};

struct elf_object {
    std::vector<uint8_t> bytes;
    std::vector<elf_section> sections;
    std::vector<elf_symbol> symbols;
    unsigned symtab = 0;  // index of the symbol table section

    const elf_section *section(std::string_view name) const;
    std::string_view contents(const elf_section &s) const;
    // Index of a section, or -1.
    int index_of(std::string_view name) const;
    // The RELA entries applying to section `target`, checked against the
    // section and the symbol table.
    std::optional<std::vector<elf_rela>> relocations_for(unsigned target, std::string &error) const;
    // Index of the section symbol of section `shndx`, or -1.
    int section_symbol(unsigned shndx) const;
    int symbol_index(std::string_view name) const;
};

// A section to add, with relocations against existing symbols.
struct added_section {
    std::string name;
    uint32_t type;
    uint64_t flags;
    uint64_t addralign;
    uint64_t entsize;
    std::vector<uint8_t> bytes;
    std::vector<elf_rela> relocations;
};

// Writes obj with the sections appended (existing section and symbol indices
// stay as they are).
bool write_with_sections(const elf_object &obj, const std::vector<added_section> &added, const std::string &path,
                         std::string &error);

// Reads an x86-64 ELF64 REL object; on failure returns nothing and sets error.
std::optional<elf_object> read_elf_object(const std::string &path, std::string &error);

// Names of the global undefined symbols, sorted.
std::vector<std::string> undefined_symbols(const elf_object &obj);
bool defines(const elf_object &obj, std::string_view name);

}  // namespace modmeta
