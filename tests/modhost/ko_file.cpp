#include "ko_file.h"

namespace modhost {

bool parse_modinfo(const ko_file &elf, std::map<std::string, std::string> &info) {
  int idx = elf.find(".modinfo");
  if (idx < 0 || elf.sh(unsigned(idx)).sh_type == SHT_NOBITS) return false;
  const char *p = reinterpret_cast<const char *>(elf.data(unsigned(idx)));
  size_t size = elf.sh(unsigned(idx)).sh_size;
  if (size == 0 || p[size - 1] != 0) return false;
  for (size_t off = 0; off < size;) {
    std::string entry(p + off);
    off += entry.size() + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) return false;
    info.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // first one wins
  }
  return true;
}

bool parse_versions(const ko_file &elf, std::map<std::string, uint32_t> &versions,
                    std::string &why) {
  int idx = elf.find("__versions");
  if (idx < 0) return true;
  const Elf64_Shdr &vs = elf.sh(unsigned(idx));
  if (vs.sh_type == SHT_NOBITS || vs.sh_size % sizeof(versions_record)) {
    why = "bad __versions size";
    return false;
  }
  for (size_t off = 0; off < vs.sh_size; off += sizeof(versions_record)) {
    versions_record r;
    std::memcpy(&r, elf.data(unsigned(idx)) + off, sizeof r);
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
    if (rs.sh_info >= elf.count() || rs.sh_link != elf.symtab() ||
        rs.sh_entsize != sizeof(Elf64_Rela) || rs.sh_size % sizeof(Elf64_Rela)) {
      why = "bad relocation section " + elf.name(r);
      return false;
    }
    const Elf64_Shdr &target = elf.sh(rs.sh_info);
    if (!(target.sh_flags & SHF_ALLOC)) continue;
    for (uint64_t off = 0; off < rs.sh_size; off += sizeof(Elf64_Rela)) {
      Elf64_Rela rel;
      std::memcpy(&rel, elf.data(r) + off, sizeof rel);
      uint32_t type = ELF64_R_TYPE(rel.r_info);
      unsigned width;
      switch (type) {
        case R_X86_64_NONE:
          continue;
        case R_X86_64_64:
        case R_X86_64_PC64:
          width = 8;
          break;
        case R_X86_64_PC32:
        case R_X86_64_PLT32:
        case R_X86_64_32:
        case R_X86_64_32S:
          width = 4;
          break;
        default:
          why = "unknown relocation type " + std::to_string(type);
          return false;
      }
      if (ELF64_R_SYM(rel.r_info) >= elf.nsyms() || rel.r_offset > target.sh_size ||
          width > target.sh_size - rel.r_offset) {
        why = "relocation out of bounds in " + elf.name(r);
        return false;
      }
    }
  }
  return true;
}

}  // namespace modhost
