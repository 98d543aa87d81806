// Minimal reader of ELF64 relocatable objects: sections and symbols, every
// offset and size checked against the file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modpost {

struct elf_section {
  std::string name;
  uint32_t type;
  uint64_t flags;
  uint64_t offset;
  uint64_t size;
};

struct elf_symbol {
  std::string name;
  uint16_t shndx;
  uint8_t bind;
  uint8_t type;
  uint64_t value;
};

struct elf_object {
  std::vector<uint8_t> bytes;
  std::vector<elf_section> sections;
  std::vector<elf_symbol> symbols;

  const elf_section *section(std::string_view name) const;
  std::string_view contents(const elf_section &s) const;
};

// Reads an x86-64 ELF64 REL object; on failure returns nothing and sets error.
std::optional<elf_object> read_elf_object(const std::string &path, std::string &error);

// Names of the global undefined symbols, sorted.
std::vector<std::string> undefined_symbols(const elf_object &obj);
bool defines(const elf_object &obj, std::string_view name);

}  // namespace modpost
