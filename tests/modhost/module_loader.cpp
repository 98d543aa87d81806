#include "module_loader.h"

#include <elf.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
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

// The unwinder table format this loader reads (ORC_HEADER_HASH, hex).
constexpr std::array<uint8_t, orc_header_size> orc_header_id = [] {
  constexpr const char hex[] = ORC_HEADER_HASH;
  static_assert(sizeof hex == 2 * orc_header_size + 1);
  auto nibble = [](char c) { return uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  std::array<uint8_t, orc_header_size> id{};
  for (unsigned i = 0; i < orc_header_size; i++) id[i] = uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return id;
}();

// The module whose text holds ip.
const loaded_module *module_at(uint64_t ip) {
  for (const auto &m : modules)
    for (const auto &r : m->text)
      if (ip >= r.start && ip < r.end) return m.get();
  return nullptr;
}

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
  module_tables tables;
  if (!parse_module_tables(elf, tables, why)) return refuse(enoexec, name, why);
  if (tables.has_orc_header &&
      std::memcmp(tables.orc_header, orc_header_id.data(), orc_header_size) != 0)
    return refuse(enoexec, name, "unwinder table format differs from the kernel's (.orc_header)");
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

  // The code tables: every site is checked before any is patched.
  auto at = [&](code_ref r) { return base + offset[r.section] + r.offset; };
  auto place = [&](const char *table, size_t i, code_ref r) {
    char text[32];
    std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(r.offset));
    return std::string(table) + " entry " + std::to_string(i) + " (" + elf.name(r.section) + text + ")";
  };
  auto rel32_target = [&](code_ref r, unsigned opcode_len, uint64_t &target) {
    if (r.offset + opcode_len + 4 > elf.sh(r.section).sh_size) return false;
    int32_t rel;
    std::memcpy(&rel, at(r) + opcode_len, 4);
    target = reinterpret_cast<uint64_t>(at(r)) + opcode_len + 4 + uint64_t(int64_t(rel));
    return true;
  };
  uint64_t fentry = 0, thunk = 0, target = 0;
  (void)find_export("__fentry__", fentry);
  (void)find_export("__x86_return_thunk", thunk);
  std::string bad;
  for (size_t i = 0; i < tables.fentry_calls.size() && bad.empty(); i++)
    if (*at(tables.fentry_calls[i]) != 0xe8 || !rel32_target(tables.fentry_calls[i], 1, target) ||
        target != fentry)
      bad = place("__mcount_loc", i, tables.fentry_calls[i]) + " is not a call of __fentry__";
  for (size_t i = 0; i < tables.paddings.size() && bad.empty(); i++) {
    code_ref r = tables.paddings[i];
    bool ok = r.offset + function_padding_bytes <= elf.sh(r.section).sh_size;
    for (unsigned k = 0; ok && k < function_padding_bytes; k++) ok = at(r)[k] == padding_nop;
    if (!ok) bad = place("__patchable_function_entries", i, r) + " is not function padding";
  }
  for (size_t i = 0; i < tables.call_sites.size() && bad.empty(); i++)
    if (*at(tables.call_sites[i]) != 0xe8 || !rel32_target(tables.call_sites[i], 1, target))
      bad = place(".call_sites", i, tables.call_sites[i]) + " is not a call";
  for (size_t i = 0; i < tables.return_sites.size() && bad.empty(); i++) {
    code_ref r = tables.return_sites[i];
    const uint8_t *p = at(r);
    bool jcc = p[0] == 0x0f && r.offset + 1 < elf.sh(r.section).sh_size && (p[1] & 0xf0) == 0x80;
    if (!((p[0] == 0xe9 && rel32_target(r, 1, target)) || (jcc && rel32_target(r, 2, target))) ||
        target != thunk)
      bad = place(".return_sites", i, r) + " is not a jump to the return thunk";
  }
  std::vector<uint64_t> static_targets;
  for (size_t i = 0; i < tables.static_calls.size() && bad.empty(); i++) {
    const auto &c = tables.static_calls[i];
    uint64_t function = 0;
    if (!resolved[c.key_symbol] || !static_call_target(value[c.key_symbol], function))
      bad = place(".static_call_sites", i, c.site) + " names no static-call trampoline";
    else if (*at(c.site) != 0xe8 || !rel32_target(c.site, 1, target) || target != value[c.key_symbol] ||
             !fits_s32(int64_t(function - (reinterpret_cast<uint64_t>(at(c.site)) + 5))))
      bad = place(".static_call_sites", i, c.site) + " is not a call of its trampoline";
    static_targets.push_back(function);
  }
  if (!bad.empty()) {
    unmap();
    return refuse(enoexec, name, bad);
  }
  for (code_ref r : tables.fentry_calls) std::memcpy(at(r), fentry_nop, fentry_call_size);
  for (code_ref r : tables.return_sites) {
    uint8_t *p = at(r);
    if (p[0] == 0xe9) {  // jmp thunk -> ret; int3 x4
      const uint8_t ret[5] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc};
      std::memcpy(p, ret, sizeof ret);
    } else {  // jcc thunk -> j!cc over a ret
      const uint8_t ret[6] = {uint8_t(0x70 | ((p[1] & 0x0f) ^ 1)), 0x04, 0xc3, 0xcc, 0xcc, 0xcc};
      std::memcpy(p, ret, sizeof ret);
    }
  }
  for (size_t i = 0; i < tables.static_calls.size(); i++) {
    uint8_t *p = at(tables.static_calls[i].site);
    int32_t rel = int32_t(int64_t(static_targets[i] - (reinterpret_cast<uint64_t>(p) + 5)));
    std::memcpy(p + 1, &rel, 4);
  }

  auto mod = std::make_unique<loaded_module>();
  mod->name = name;
  for (unsigned i = 0; i < elf.count(); i++)
    mod->section_address.push_back((elf.sh(i).sh_flags & SHF_ALLOC) && elf.sh(i).sh_size
                                       ? reinterpret_cast<uint64_t>(base + offset[i])
                                       : 0);
  for (size_t i = 0; i < tables.orc.size(); i++)
    mod->unwind.push_back({reinterpret_cast<uint64_t>(at(tables.orc_ips[i])), tables.orc[i]});
  std::sort(mod->unwind.begin(), mod->unwind.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  for (unsigned i = 0; i < elf.count(); i++)
    if ((elf.sh(i).sh_flags & SHF_EXECINSTR) && (elf.sh(i).sh_flags & SHF_ALLOC) && elf.sh(i).sh_size)
      mod->text.push_back({reinterpret_cast<uint64_t>(base + offset[i]),
                           reinterpret_cast<uint64_t>(base + offset[i]) + elf.sh(i).sh_size});
  for (size_t i = 1; i < elf.nsyms(); i++) {
    Elf64_Sym s = elf.sym(i);
    if (ELF64_ST_TYPE(s.st_info) == STT_FUNC && resolved[i] && s.st_shndx != SHN_UNDEF)
      mod->functions.push_back({value[i], s.st_size, elf.sym_name(s)});
  }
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

  // Listed while init and the suites run, so that its code can be unwound.
  loaded_module *coming = mod.get();
  modules.push_back(std::move(mod));
  current_cpu();
  if (coming->record->init) {
    int err = coming->record->init();
    if (err) {
      modules.erase(std::find_if(modules.begin(), modules.end(),
                                 [&](auto &m) { return m.get() == coming; }));
      unmap();
      return refuse(err, name, "init failed with " + std::to_string(err));
    }
  }
  if (coming->record->num_kunit_suites && kunit_loaded)
    coming->suite_results = kunit::run_suites(coming->record->kunit_suites,
                                              coming->record->num_kunit_suites, name, coming->tap);
  load_result result;
  result.module = coming;
  return result;
}

bool unwind_modules(uint64_t ip, uint64_t sp, uint64_t bp, std::vector<unwind_frame> &frames,
                    std::string &why) {
  std::lock_guard<std::recursive_mutex> g(loader_mutex);
  frames.clear();
  for (unsigned depth = 0; depth < 64; depth++) {
    const loaded_module *m = module_at(ip);
    unwind_frame f{ip, m ? m->name : "", ""};
    if (!m) {
      frames.push_back(f);
      return true;
    }
    for (const auto &fn : m->functions)
      if (ip >= fn.address && ip < fn.address + fn.size) f.function = fn.name;
    frames.push_back(f);
    // The last entry at or below ip, inside the same text section.
    auto it = std::upper_bound(m->unwind.begin(), m->unwind.end(), ip,
                               [](uint64_t v, const auto &e) { return v < e.first; });
    const loaded_module::range *text = nullptr;
    for (const auto &r : m->text)
      if (ip >= r.start && ip < r.end) text = &r;
    if (it == m->unwind.begin() || std::prev(it)->first < text->start) {
      why = m->name + ": no unwinder entry for " + f.function;
      return false;
    }
    const orc_entry &e = std::prev(it)->second;
    if (orc_type(e) != orc_type_call) {
      why = m->name + ": no unwind rule at " + (f.function.empty() ? "padding" : f.function);
      return false;
    }
    uint64_t cfa;
    if (orc_sp_reg(e) == orc_reg_sp)
      cfa = sp + uint64_t(int64_t(e.sp_offset));
    else if (orc_sp_reg(e) == orc_reg_bp)
      cfa = bp + uint64_t(int64_t(e.sp_offset));
    else {
      why = m->name + ": unknown unwinder register";
      return false;
    }
    std::memcpy(&ip, reinterpret_cast<const void *>(cfa - 8), 8);
    if (orc_bp_reg(e) == orc_reg_prev_sp)
      std::memcpy(&bp, reinterpret_cast<const void *>(cfa + uint64_t(int64_t(e.bp_offset))), 8);
    sp = cfa;
  }
  why = "backtrace too deep";
  return false;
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
