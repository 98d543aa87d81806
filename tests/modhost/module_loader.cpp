#include "module_loader.h"

#include <elf.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "export_list.h"
#include "ko_file.h"
#include "kernel/version.h"
#include "kernel_runtime.h"
#include "net_core.h"

namespace modhost {
namespace {

constexpr int enoexec = -8;
constexpr int ebusy = -16;
constexpr uint64_t two_gib = 1ull << 31;

std::recursive_mutex loader_mutex;
std::vector<std::unique_ptr<loaded_module>> modules;
bool kunit_loaded = false;
std::string module_dir;

load_result refuse(int error, const std::string &name, const std::string &text) {
  load_result r;
  r.error = error;
  r.message = (name.empty() ? "module" : name) + ": " + text;
  return r;
}

bool fits_s32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

const char *kernel_vermagic() { return VERMAGIC_STRING; }

load_result load_module(const std::vector<uint8_t> &bytes, const std::string &args) {
  std::lock_guard<std::recursive_mutex> g(loader_mutex);
  ko_file elf(bytes);
  std::string why;
  if (!elf.parse(why)) return refuse(enoexec, "", why);

  std::map<std::string, std::string> info;
  if (!parse_modinfo(elf, info)) return refuse(enoexec, "", "missing or malformed .modinfo");
  const std::string name = info.count("name") ? info["name"] : "";
  if (name.empty() || name.size() >= module_name_len) return refuse(enoexec, "", "bad module name");
  if (!info.count("vermagic") || info["vermagic"] != kernel_vermagic())
    return refuse(enoexec, name,
                  "version magic '" + (info.count("vermagic") ? info["vermagic"] : "") +
                      "' should be '" + kernel_vermagic() + "'");
  if (find_module(name) || (name == "kunit" && kunit_loaded))
    return refuse(-17, name, "already loaded");

  int rec_idx = elf.find(".gnu.linkonce.this_module");
  if (rec_idx < 0 || elf.sh(unsigned(rec_idx)).sh_size != sizeof(module) ||
      elf.sh(unsigned(rec_idx)).sh_type != SHT_PROGBITS)
    return refuse(enoexec, name, "module record missing or of the wrong size");

  // "__versions": every import needs a record with the export's checksum,
  // and module_layout must match the layout of the module record.
  std::map<std::string, uint32_t> versions;
  if (!parse_versions(elf, versions, why)) return refuse(enoexec, name, why);
  if (!check_relocation_tables(elf, why)) return refuse(enoexec, name, why);
  auto check_version = [&](const std::string &sym, load_result &out) {
    uint32_t want = 0;
    kexports::checksum(sym, want);
    auto it = versions.find(sym);
    if (it == versions.end()) {
      out = refuse(-EINVAL, name, "no symbol version for " + sym);
      return false;
    }
    if (it->second != want) {
      out = refuse(-EINVAL, name, "disagrees about version of symbol " + sym);
      return false;
    }
    return true;
  };
  load_result failed;
  if (!check_version("module_layout", failed)) {
    failed.error = enoexec;
    return failed;
  }

  // Lay out the allocated sections in one mapping below 2 GiB.
  std::vector<uint64_t> offset(elf.count(), 0);
  uint64_t total = 0;
  for (unsigned i = 0; i < elf.count(); i++) {
    const Elf64_Shdr &s = elf.sh(i);
    if (!(s.sh_flags & SHF_ALLOC) || s.sh_size == 0) continue;
    if (s.sh_size > two_gib) return refuse(enoexec, name, "module too large");
    uint64_t align = s.sh_addralign ? s.sh_addralign : 1;
    total = (total + align - 1) & ~(align - 1);
    offset[i] = total;
    total += s.sh_size;
    if (total > two_gib) return refuse(enoexec, name, "module too large");
  }
  size_t map_size = std::max<uint64_t>((total + 4095) & ~4095ull, 4096);
  void *map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (map == MAP_FAILED) return refuse(-ENOMEM, name, "cannot map module below 2 GiB");
  auto *base = static_cast<uint8_t *>(map);
  auto unmap = [&] { munmap(map, map_size); };
  if (reinterpret_cast<uint64_t>(base) + map_size > two_gib) {
    unmap();
    return refuse(-ENOMEM, name, "mapping is not below 2 GiB");
  }
  for (unsigned i = 0; i < elf.count(); i++) {
    const Elf64_Shdr &s = elf.sh(i);
    if ((s.sh_flags & SHF_ALLOC) && s.sh_type != SHT_NOBITS && s.sh_size)
      std::memcpy(base + offset[i], elf.data(i), s.sh_size);
  }

  // Symbol values: defined ones inside the mapping, undefined ones from the
  // exports, each checked against its "__versions" record.
  std::vector<uint64_t> value(elf.nsyms(), 0);
  std::vector<bool> resolved(elf.nsyms(), false);
  for (size_t i = 1; i < elf.nsyms(); i++) {
    Elf64_Sym s = elf.sym(i);
    std::string sname = elf.sym_name(s);
    if (s.st_shndx == SHN_UNDEF) {
      if (sname.empty()) continue;
      uint64_t addr = 0;
      if (!find_export(sname, addr)) {
        unmap();
        return refuse(-ENOENT, name, "Unknown symbol " + sname + " (err -2)");
      }
      if (!check_version(sname, failed)) {
        unmap();
        return failed;
      }
      value[i] = addr;
      resolved[i] = true;
    } else if (s.st_shndx == SHN_ABS) {
      value[i] = s.st_value;
      resolved[i] = true;
    } else if (s.st_shndx < elf.count() && (elf.sh(s.st_shndx).sh_flags & SHF_ALLOC)) {
      if (s.st_value > elf.sh(s.st_shndx).sh_size) {
        unmap();
        return refuse(enoexec, name, "symbol " + sname + " outside its section");
      }
      value[i] = reinterpret_cast<uint64_t>(base) + offset[s.st_shndx] + s.st_value;
      resolved[i] = true;
    } else if (s.st_shndx == SHN_COMMON) {
      unmap();
      return refuse(enoexec, name, "common symbol " + sname);
    }
  }

  // Relocations of the allocated sections.
  for (unsigned r = 0; r < elf.count(); r++) {
    const Elf64_Shdr &rs = elf.sh(r);
    if (rs.sh_type == SHT_REL) {
      unmap();
      return refuse(enoexec, name, "REL relocations are not supported");
    }
    if (rs.sh_type != SHT_RELA) continue;
    if (rs.sh_info >= elf.count() || rs.sh_link != elf.symtab() ||
        rs.sh_entsize != sizeof(Elf64_Rela)) {
      unmap();
      return refuse(enoexec, name, "bad relocation section " + elf.name(r));
    }
    const Elf64_Shdr &target = elf.sh(rs.sh_info);
    if (!(target.sh_flags & SHF_ALLOC)) continue;
    for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= rs.sh_size; off += sizeof(Elf64_Rela)) {
      Elf64_Rela rel;
      std::memcpy(&rel, elf.data(r) + off, sizeof rel);
      uint32_t type = ELF64_R_TYPE(rel.r_info);
      uint64_t symi = ELF64_R_SYM(rel.r_info);
      unsigned width = type == R_X86_64_64 || type == R_X86_64_PC64 ? 8 : 4;
      if (type == R_X86_64_NONE) continue;
      if (symi >= elf.nsyms() || rel.r_offset > target.sh_size ||
          width > target.sh_size - rel.r_offset) {
        unmap();
        return refuse(enoexec, name, "relocation out of bounds in " + elf.name(r));
      }
      if (!resolved[symi]) {  // a symbol outside the mapped sections
        unmap();
        return refuse(enoexec, name, "relocation against an unmapped symbol in " + elf.name(r));
      }
      uint8_t *where = base + offset[rs.sh_info] + rel.r_offset;
      uint64_t place = reinterpret_cast<uint64_t>(where);
      uint64_t sa = value[symi] + uint64_t(rel.r_addend);
      bool ok = true;
      switch (type) {
        case R_X86_64_64:
          std::memcpy(where, &sa, 8);
          break;
        case R_X86_64_PC64: {
          uint64_t v = sa - place;
          std::memcpy(where, &v, 8);
          break;
        }
        case R_X86_64_PC32:
        case R_X86_64_PLT32: {
          int64_t v = int64_t(sa - place);
          ok = fits_s32(v);
          int32_t v32 = int32_t(v);
          std::memcpy(where, &v32, 4);
          break;
        }
        case R_X86_64_32:
          ok = sa <= UINT32_MAX;
          std::memcpy(where, &sa, 4);
          break;
        case R_X86_64_32S:
          ok = fits_s32(int64_t(sa));
          std::memcpy(where, &sa, 4);
          break;
        default:
          unmap();
          return refuse(enoexec, name, "unknown relocation type " + std::to_string(type));
      }
      if (!ok) {
        unmap();
        return refuse(enoexec, name, "relocation overflow in " + elf.name(r));
      }
    }
  }

  auto mod = std::make_unique<loaded_module>();
  mod->name = name;
  mod->modinfo = info;
  mod->base = base;
  mod->size = map_size;
  mod->record = reinterpret_cast<module *>(base + offset[unsigned(rec_idx)]);
  if (strnlen(mod->record->name, module_name_len) == module_name_len ||
      name != mod->record->name) {
    unmap();
    return refuse(enoexec, name, "module record names another module");
  }
  for (size_t start = 0; info.count("depends") && start < info["depends"].size();) {
    size_t comma = info["depends"].find(',', start);
    if (comma == std::string::npos) comma = info["depends"].size();
    if (comma > start) mod->depends.push_back(info["depends"].substr(start, comma - start));
    start = comma + 1;
  }

  // Parameters: "__param" records, set from the argument string.
  int param_idx = elf.find("__param");
  if (param_idx >= 0) {
    if (elf.sh(unsigned(param_idx)).sh_size % sizeof(kernel_param)) {
      unmap();
      return refuse(enoexec, name, "bad __param size");
    }
    mod->record->kp = reinterpret_cast<kernel_param *>(base + offset[unsigned(param_idx)]);
    mod->record->num_kp = uint32_t(elf.sh(unsigned(param_idx)).sh_size / sizeof(kernel_param));
  }
  size_t pos = 0;
  while (pos < args.size()) {
    size_t end = args.find(' ', pos);
    if (end == std::string::npos) end = args.size();
    std::string arg = args.substr(pos, end - pos);
    pos = end + 1;
    if (arg.empty()) continue;
    size_t eq = arg.find('=');
    std::string key = arg.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : arg.substr(eq + 1);
    kernel_param *kp = nullptr;
    for (uint32_t i = 0; i < mod->record->num_kp; i++)
      if (key == mod->record->kp[i].name) kp = &mod->record->kp[i];
    if (!kp) {
      std::fprintf(stderr, "modhost: %s: unknown parameter '%s' ignored\n", name.c_str(), key.c_str());
      continue;
    }
    if (int err = kp->ops->set(eq == std::string::npos ? nullptr : val.c_str(), kp); err < 0) {
      unmap();
      return refuse(err, name, "'" + val + "' invalid for parameter '" + key + "'");
    }
  }

  int suites_idx = elf.find(".kunit_test_suites");
  if (suites_idx >= 0) {
    mod->record->kunit_suites = reinterpret_cast<kunit_suite **>(base + offset[unsigned(suites_idx)]);
    mod->record->num_kunit_suites = uint32_t(elf.sh(unsigned(suites_idx)).sh_size / sizeof(void *));
  }
  mod->record->mem_base = base;
  mod->record->mem_size = map_size;

  current_cpu();
  if (mod->record->init) {
    int err = mod->record->init();
    if (err) {
      unmap();
      return refuse(err, name, "init failed with " + std::to_string(err));
    }
  }
  if (mod->record->num_kunit_suites && kunit_loaded)
    mod->suite_results = kunit::run_suites(mod->record->kunit_suites, mod->record->num_kunit_suites,
                                           name, mod->tap);
  load_result result;
  result.module = mod.get();
  modules.push_back(std::move(mod));
  return result;
}

load_result load_module_file(const std::string &path, const std::string &args) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse(-ENOENT, path, "cannot open");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return load_module(bytes, args);
}

loaded_module *find_module(const std::string &name) {
  std::lock_guard<std::recursive_mutex> g(loader_mutex);
  for (auto &m : modules)
    if (m->name == name) return m.get();
  return nullptr;
}

int unload_module(const std::string &name) {
  std::lock_guard<std::recursive_mutex> g(loader_mutex);
  auto it = std::find_if(modules.begin(), modules.end(), [&](auto &m) { return m->name == name; });
  if (it == modules.end()) return -ENOENT;
  for (auto &m : modules)
    if (std::count(m->depends.begin(), m->depends.end(), name)) return ebusy;
  current_cpu();
  if ((*it)->record->exit) (*it)->record->exit();
  munmap((*it)->base, (*it)->size);
  modules.erase(it);
  return 0;
}

int load_kunit() {
  std::lock_guard<std::recursive_mutex> g(loader_mutex);
  if (kunit_loaded) return -17;
  kunit_loaded = true;
  set_kunit_exports(true);
  return 0;
}

int unload_kunit() {
  std::lock_guard<std::recursive_mutex> g(loader_mutex);
  if (!kunit_loaded) return -ENOENT;
  for (auto &m : modules)
    if (std::count(m->depends.begin(), m->depends.end(), "kunit")) return ebusy;
  kunit_loaded = false;
  set_kunit_exports(false);
  return 0;
}

void set_module_dir(const std::string &dir) {
  std::lock_guard<std::recursive_mutex> g(loader_mutex);
  module_dir = dir;
  net::set_module_request(request_module);
}

int request_module(const std::string &alias) {
  std::lock_guard<std::recursive_mutex> g(loader_mutex);
  if (module_dir.empty()) return -ENOENT;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(module_dir, ec)) {
    if (entry.path().extension() != ".ko") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ko_file elf(bytes);
    std::string why;
    std::map<std::string, std::string> info;
    if (!elf.parse(why) || !parse_modinfo(elf, info)) continue;
    // Every "alias" entry counts, not only the first.
    int idx = elf.find(".modinfo");
    const char *p = reinterpret_cast<const char *>(elf.data(unsigned(idx)));
    size_t size = elf.sh(unsigned(idx)).sh_size;
    for (size_t off = 0; off < size; off += std::strlen(p + off) + 1)
      if (std::string(p + off) == "alias=" + alias) {
        if (find_module(info["name"])) return 0;
        load_result r = load_module(bytes);
        if (r.error) std::fprintf(stderr, "modhost: %s\n", r.message.c_str());
        return r.error;
      }
  }
  return -ENOENT;
}

}  // namespace modhost
