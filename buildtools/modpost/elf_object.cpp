/*
 * Loads an entire relocatable object into memory and turns its section headers and symbol tables
 * into name-carrying records, which the lookups at the end scan linearly. read_elf_object drives
 * the parse: it checks the header, then the section table, then each section's file range, and
 * only then copies out names and symbols through the helpers. Any failure discards the partly
 * filled object, so callers get either a complete result or an error text.
 */
#include "elf_object.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace modpost {
namespace {

// Compares size with the bytes left after off, because off + size could wrap: in a 100-byte file,
// off 90 with size 2^64-1 would sum to 89, but here size must be at most 10.
bool in_file(const std::vector<uint8_t> &b, uint64_t off, uint64_t size) {
  return off <= b.size() && size <= b.size() - off;
}

// Copies with memcpy since off need not be aligned for T. The caller must have checked the range.
template <typename T>
T read_at(const std::vector<uint8_t> &b, uint64_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// Clears ok on failure and never sets it, so one flag can collect the outcome of many calls.
std::string string_at(const std::vector<uint8_t> &b, const Elf64_Shdr &strtab, uint32_t index,
                      bool &ok) {
  if (index >= strtab.sh_size) {
    ok = false;
    return {};
  }
  const char *start = reinterpret_cast<const char *>(b.data() + strtab.sh_offset + index);
  size_t room = strtab.sh_size - index;
  size_t len = strnlen(start, room);
  // Reaching the end of the table means no terminating NUL was found.
  if (len == room) ok = false;
  return std::string(start, len);
}

}  // namespace

const elf_section *elf_object::section(std::string_view name) const {
  for (const elf_section &s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

// The view points into bytes, so it is valid only while this object lives and bytes is unchanged.
std::string_view elf_object::contents(const elf_section &s) const {
  // NOBITS sections have no data in the file, and the reader does not check their offsets.
  if (s.type == SHT_NOBITS) return {};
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
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_type != ET_REL || eh.e_machine != EM_X86_64 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
    error = path + ": not an x86-64 ELF64 relocatable object";
    return std::nullopt;
  }
  // The index test also rejects an object with no sections, since 0 >= 0.
  if (!in_file(b, eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr)) ||
      eh.e_shstrndx >= eh.e_shnum) {
    error = path + ": section headers out of bounds";
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  for (unsigned i = 0; i < eh.e_shnum; i++) {
    sh[i] = read_at<Elf64_Shdr>(b, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr));
    if (sh[i].sh_type != SHT_NOBITS && !in_file(b, sh[i].sh_offset, sh[i].sh_size)) {
      error = path + ": section " + std::to_string(i) + " out of bounds";
      return std::nullopt;
    }
  }
  bool ok = true;
  for (unsigned i = 0; i < eh.e_shnum; i++)
    obj.sections.push_back({string_at(b, sh[eh.e_shstrndx], sh[i].sh_name, ok), sh[i].sh_type,
                            sh[i].sh_flags, sh[i].sh_offset, sh[i].sh_size});
  for (unsigned i = 0; i < eh.e_shnum && ok; i++) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    if (sh[i].sh_link >= eh.e_shnum || sh[i].sh_entsize != sizeof(Elf64_Sym)) {
      ok = false;
      break;
    }
    const Elf64_Shdr &strtab = sh[sh[i].sh_link];
    // A trailing partial entry is ignored: with 24-byte entries, a size of 50 yields those at 0
    // and 24.
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh[i].sh_size; off += sizeof(Elf64_Sym)) {
      auto sym = read_at<Elf64_Sym>(b, sh[i].sh_offset + off);
      obj.symbols.push_back({string_at(b, strtab, sym.st_name, ok), sym.st_shndx,
                             uint8_t(ELF64_ST_BIND(sym.st_info)),
                             uint8_t(ELF64_ST_TYPE(sym.st_info)), sym.st_value});
    }
  }
  if (!ok) {
    error = path + ": bad string or symbol table";
    return std::nullopt;
  }
  return obj;
}

std::vector<std::string> undefined_symbols(const elf_object &obj) {
  std::vector<std::string> names;
  for (const elf_symbol &s : obj.symbols)
    if (s.shndx == SHN_UNDEF && !s.name.empty() && s.bind != STB_LOCAL) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  // unique drops only adjacent repeats, so the sort must come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Weak definitions count, as do absolute and common symbols, since only the undefined index is
// excluded.
bool defines(const elf_object &obj, std::string_view name) {
  for (const elf_symbol &s : obj.symbols)
    if (s.name == name && s.shndx != SHN_UNDEF && s.bind != STB_LOCAL) return true;
  return false;
}

}  // namespace modpost
