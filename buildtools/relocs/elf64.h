#pragma once
// Minimal bounds-checked reader of little-endian x86-64 ELF64 files, shared
// by the relocation-list generator and the payload maker.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace buildtools {

inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint64_t SHF_ALLOC = 0x2;
inline constexpr uint16_t SHN_UNDEF = 0;
inline constexpr uint16_t SHN_ABS = 0xfff1;

struct elf_segment {
    uint32_t type;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

struct elf_section {
    std::string name;
    uint32_t type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t entsize;
};

struct elf_symbol {
    std::string name;
    uint64_t value;
    uint16_t shndx;
    uint8_t info;
};

struct elf_rela {
    uint64_t offset;
    uint32_t type;
    uint32_t sym;
    int64_t addend;
};

struct elf_file {
    std::vector<uint8_t> bytes;
    uint16_t type = 0, machine = 0;
    uint64_t entry = 0;
    std::vector<elf_segment> segments;
    std::vector<elf_section> sections;

    const elf_section* find_section(const std::string& name) const;
};

// Parses the headers of an ELF64 x86-64 file; on failure returns nullopt
// and sets error.
std::optional<elf_file> parse_elf(std::vector<uint8_t> bytes, std::string& error);
std::optional<elf_file> read_elf_file(const std::string& path, std::string& error);

// The symbol table a section links to, and the entries of a RELA section.
bool read_symbols(const elf_file& elf, const elf_section& symtab, std::vector<elf_symbol>& out, std::string& error);
bool read_relas(const elf_file& elf, const elf_section& rela, std::vector<elf_rela>& out, std::string& error);

std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string& error);
bool write_file(const std::string& path, const std::vector<uint8_t>& data, std::string& error);

}  // namespace buildtools
