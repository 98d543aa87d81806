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
#include "kernel/version.h"
#include "kernel_runtime.h"
#include "ko_file.h"
#include "net_core.h"

namespace modhost {
namespace {

// Negated ENOEXEC: the file is malformed or does not fit this kernel.
constexpr int enoexec = -8;
constexpr int ebusy = -16;
// Addresses below this limit fit both signed and unsigned 32-bit fields, which the 32-bit absolute
// relocations depend on.
constexpr uint64_t two_gib = 1ull << 31;

// Recursive because the entry points call each other with the lock held: request_module calls
// load_module, which calls find_module.
std::recursive_mutex loader_mutex;
// Held by pointer so that a loaded_module keeps its address when the vector grows; callers hold on
// to what find_module returns.
std::vector<std::unique_ptr<loaded_module>> modules;
// Kunit has no entry in the list above. This flag stands for it in the duplicate check and decides
// whether suites run.
bool kunit_loaded = false;
std::string module_dir;

// The name is empty when the load failed before a valid one was read; the message then starts with
// "module: ".
load_result refuse(int error, const std::string &name, const std::string &text) {
    load_result r;
    r.error = error;
    r.message = (name.empty() ? "module" : name) + ": " + text;
    return r;
}

// For example 0x7fffffff fits and 0x80000000 does not.
bool fits_s32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The unwinder table format this loader reads (ORC_HEADER_HASH, hex).
constexpr std::array<uint8_t, orc_header_size> orc_header_id = [] {
    constexpr const char hex[] = ORC_HEADER_HASH;
    // Two digits for each byte plus the terminating zero; a hash of another length stops the
    // build.
    static_assert(sizeof hex == 2 * orc_header_size + 1);
    // Setting bit 0x20 folds upper case into lower case, so 'B' and 'b' both give 11. The digits
    // '3' and 'f' combine to 0x3f.
    auto nibble = [](char c) { return uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    std::array<uint8_t, orc_header_size> id{};
    for (unsigned i = 0; i < orc_header_size; i++) id[i] = uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return id;
}();

// The module whose text holds ip.
const loaded_module *module_at(uint64_t ip) {
    // The caller must hold the lock. A range's end is exclusive, so an address just past the text
    // belongs to no module.
    for (const auto &m : modules)
        for (const auto &r : m->text)
            if (ip >= r.start && ip < r.end) return m.get();
    return nullptr;
}

// The loader's refusal of a module: the errno the load returns and the text
// the kernel log would show after the module's name.
struct refusal {
    int error = 0;
    std::string text;
};

// Returns false in every case, so a failing step can record its reason and leave in one return
// statement.
[[nodiscard]] bool refused(refusal &r, int error, std::string text) {
    r = {error, std::move(text)};
    return false;
}

// The module's memory: one mapping below 2 GiB, unmapped when the load fails
// and handed to the loaded module when it succeeds.
struct module_memory {
    uint8_t *base = nullptr;
    size_t size = 0;
    module_memory() = default;
    // A copy would unmap the same memory a second time.
    module_memory(const module_memory &) = delete;
    module_memory &operator=(const module_memory &) = delete;
    ~module_memory() {
        if (base) munmap(base, size);
    }
    // Clearing base is enough, since the destructor looks at nothing else before it unmaps.
    void release() { base = nullptr; }
};

// What one load learns about a module file, step by step.
struct module_image {
    explicit module_image(const std::vector<uint8_t> &bytes) : elf(bytes) {}
    ko_file elf;
    std::string name;  // set once checked
    std::map<std::string, std::string> info;
    unsigned record = 0;  // section of the module record
    std::map<std::string, uint32_t> versions;
    module_tables tables;
    // Zero is the offset of the first mapped section and also the value left for unmapped ones, so
    // ask mapped() before relying on it.
    std::vector<uint64_t> offset;  // of each allocated section in the mapping
    module_memory memory;
    // Meaningful only where resolved is true; a zero here does not tell whether the symbol was
    // found.
    std::vector<uint64_t> value;  // of each symbol
    std::vector<bool> resolved;

    // Does no range check: the section must be mapped and the offset already known to lie inside
    // it.
    uint8_t *at(unsigned section, uint64_t off) const { return memory.base + offset[section] + off; }
    uint8_t *at(code_ref r) const { return at(r.section, r.offset); }
    // An empty section counts as unmapped even when it is flagged for allocation.
    bool mapped(unsigned section) const { return (elf.sh(section).sh_flags & SHF_ALLOC) && elf.sh(section).sh_size; }
};

// An import's "__versions" record must hold the export's checksum.
[[nodiscard]] bool check_version(const module_image &m, const std::string &sym, int error, refusal &r) {
    // The caller picks the error: ENOEXEC for module_layout, where the whole file does not fit,
    // and EINVAL for a single import.
    uint32_t want = 0;
    kexports::checksum(sym, want);
    auto it = m.versions.find(sym);
    if (it == m.versions.end()) return refused(r, error, "no symbol version for " + sym);
    if (it->second != want) return refused(r, error, "disagrees about version of symbol " + sym);
    return true;
}

// Reads the file and checks it as the kernel proper's loader would before
// it maps anything: structure, ".modinfo", version magic, the module
// record, "__versions" (module_layout must match the layout of the module
// record) and the relocation and code tables.
[[nodiscard]] bool check_module(module_image &m, refusal &r) {
    std::string why;
    // Has to come first, since the later steps look up sections through the parsed headers.
    if (!m.elf.parse(why)) return refused(r, enoexec, why);
    if (!parse_modinfo(m.elf, m.info)) return refused(r, enoexec, "missing or malformed .modinfo");
    const std::string name = m.info.count("name") ? m.info["name"] : "";
    // The record's name field needs room for a terminating zero, so a name of exactly
    // module_name_len characters is already too long.
    if (name.empty() || name.size() >= module_name_len) return refused(r, enoexec, "bad module name");
    m.name = name;
    // Compared as a whole string, so even a missing final blank counts. The quotes in the message
    // make such a difference visible, and an absent entry shows as ''.
    if (!m.info.count("vermagic") || m.info["vermagic"] != kernel_vermagic())
        return refused(r, enoexec,
                       "version magic '" + (m.info.count("vermagic") ? m.info["vermagic"] : "") + "' should be '" +
                           kernel_vermagic() + "'");
    if (find_module(name) || (name == "kunit" && kunit_loaded)) return refused(r, -17, "already loaded");
    const int rec_idx = m.elf.find(".gnu.linkonce.this_module");
    // The section is later used directly as a module structure, so its size must match exactly and
    // its contents must come from the file.
    if (rec_idx < 0 || m.elf.sh(unsigned(rec_idx)).sh_size != sizeof(module) ||
        m.elf.sh(unsigned(rec_idx)).sh_type != SHT_PROGBITS)
        return refused(r, enoexec, "module record missing or of the wrong size");
    m.record = unsigned(rec_idx);
    if (!parse_versions(m.elf, m.versions, why)) return refused(r, enoexec, why);
    if (!check_relocation_tables(m.elf, why)) return refused(r, enoexec, why);
    if (!parse_module_tables(m.elf, m.tables, why)) return refused(r, enoexec, why);
    // A module without this header passes; only a header that is present has to match.
    if (m.tables.has_orc_header && std::memcmp(m.tables.orc_header, orc_header_id.data(), orc_header_size) != 0)
        return refused(r, enoexec, "unwinder table format differs from the kernel's (.orc_header)");
    return check_version(m, "module_layout", enoexec, r);
}

// Lays out the allocated sections in one mapping below 2 GiB and copies
// their contents in.
[[nodiscard]] bool map_module(module_image &m, refusal &r) {
    const ko_file &elf = m.elf;
    m.offset.assign(elf.count(), 0);
    // The first pass only adds up sizes and assigns offsets, because the mapping's length must be
    // known before it is made.
    uint64_t total = 0;
    for (unsigned i = 0; i < elf.count(); i++) {
        const Elf64_Shdr &s = elf.sh(i);
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_size == 0) continue;
        // Tested before the addition, so that a huge size cannot wrap the total around.
        if (s.sh_size > two_gib) return refused(r, enoexec, "module too large");
        uint64_t align = s.sh_addralign ? s.sh_addralign : 1;
        // Rounds up to the section's alignment, a power of two: 0x123 with alignment 16 becomes
        // 0x130.
        total = (total + align - 1) & ~(align - 1);
        m.offset[i] = total;
        total += s.sh_size;
        if (total > two_gib) return refused(r, enoexec, "module too large");
    }
    // Rounds up to whole pages, so 5000 bytes take 8192. At least one page is requested because
    // mmap rejects a length of zero.
    const size_t map_size = std::max<uint64_t>((total + 4095) & ~4095ull, 4096);
    // Code and data share one mapping, and the later steps write into the code, so it is both
    // writable and executable. Anonymous pages start out as zeros, which is what SHT_NOBITS
    // sections need.
    void *map =
        mmap(nullptr, map_size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (map == MAP_FAILED) return refused(r, -ENOMEM, "cannot map module below 2 GiB");
    // Stored before the range test below, so that a refusal there still unmaps the memory.
    m.memory.base = static_cast<uint8_t *>(map);
    m.memory.size = map_size;
    if (reinterpret_cast<uint64_t>(map) + map_size > two_gib) return refused(r, -ENOMEM, "mapping is not below 2 GiB");
    for (unsigned i = 0; i < elf.count(); i++) {
        const Elf64_Shdr &s = elf.sh(i);
        if ((s.sh_flags & SHF_ALLOC) && s.sh_type != SHT_NOBITS && s.sh_size)
            std::memcpy(m.at(i, 0), elf.data(i), s.sh_size);
    }
    return true;
}

// Symbol values: defined ones inside the mapping, undefined ones from the
// stand-in kernel's exports, each checked against its "__versions" record.
[[nodiscard]] bool link_symbols(module_image &m, refusal &r) {
    const ko_file &elf = m.elf;
    m.value.assign(elf.nsyms(), 0);
    // Stays false for symbols in sections that are not allocated, such as debug data. That is no
    // error until a relocation of a mapped section uses one.
    m.resolved.assign(elf.nsyms(), false);
    // Entry 0 is the reserved null symbol of ELF and stays unresolved.
    for (size_t i = 1; i < elf.nsyms(); i++) {
        Elf64_Sym s = elf.sym(i);
        std::string sname = elf.sym_name(s);
        if (s.st_shndx == SHN_UNDEF) {
            if (sname.empty()) continue;
            uint64_t addr = 0;
            // Existence is tested before the checksum, so raisecheck without kunit reports an
            // unknown symbol and not a version mismatch.
            if (!find_export(sname, addr)) return refused(r, -ENOENT, "Unknown symbol " + sname + " (err -2)");
            if (!check_version(m, sname, -EINVAL, r)) return false;
            m.value[i] = addr;
            m.resolved[i] = true;
        } else if (s.st_shndx == SHN_ABS) {
            // An absolute symbol has no section, so its value is used as it stands.
            m.value[i] = s.st_value;
            m.resolved[i] = true;
        } else if (s.st_shndx < elf.count() && (elf.sh(s.st_shndx).sh_flags & SHF_ALLOC)) {
            // A value equal to the size is allowed: it marks the section's end.
            if (s.st_value > elf.sh(s.st_shndx).sh_size)
                return refused(r, enoexec, "symbol " + sname + " outside its section");
            // In a relocatable file st_value is an offset into the section, which becomes an
            // address only here.
            m.value[i] = reinterpret_cast<uint64_t>(m.at(s.st_shndx, s.st_value));
            m.resolved[i] = true;
        } else if (s.st_shndx == SHN_COMMON) {
            // A common symbol has no section to live in yet, and this loader allocates no space
            // for one.
            return refused(r, enoexec, "common symbol " + sname);
        }
    }
    return true;
}

// Applies the RELA relocations of the allocated sections.
[[nodiscard]] bool relocate(module_image &m, refusal &r) {
    const ko_file &elf = m.elf;
    for (unsigned ri = 0; ri < elf.count(); ri++) {
        const Elf64_Shdr &rs = elf.sh(ri);
        if (rs.sh_type == SHT_REL) return refused(r, enoexec, "REL relocations are not supported");
        if (rs.sh_type != SHT_RELA) continue;
        // sh_info names the section to patch and sh_link the symbol table. Only the table that
        // link_symbols resolved will do, because the indices below refer to it.
        if (rs.sh_info >= elf.count() || rs.sh_link != elf.symtab() || rs.sh_entsize != sizeof(Elf64_Rela))
            return refused(r, enoexec, "bad relocation section " + elf.name(ri));
        const Elf64_Shdr &target = elf.sh(rs.sh_info);
        // Sections that were not mapped have no memory to patch.
        if (!(target.sh_flags & SHF_ALLOC)) continue;
        for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= rs.sh_size; off += sizeof(Elf64_Rela)) {
            Elf64_Rela rel;
            // Copied out because the record need not be aligned in the file's bytes.
            std::memcpy(&rel, elf.data(ri) + off, sizeof rel);
            uint32_t type = ELF64_R_TYPE(rel.r_info);
            uint64_t symi = ELF64_R_SYM(rel.r_info);
            // An unknown type counts as four bytes here and is refused in the switch.
            unsigned width = type == R_X86_64_64 || type == R_X86_64_PC64 ? 8 : 4;
            if (type == R_X86_64_NONE) continue;
            // The offset is compared first so that the subtraction cannot wrap. In a section of
            // 0x10 bytes, offset 0x0d leaves 3, too few for a four-byte field.
            if (symi >= elf.nsyms() || rel.r_offset > target.sh_size || width > target.sh_size - rel.r_offset)
                return refused(r, enoexec, "relocation out of bounds in " + elf.name(ri));
            if (!m.resolved[symi])  // a symbol outside the mapped sections
                return refused(r, enoexec, "relocation against an unmapped symbol in " + elf.name(ri));
            uint8_t *where = m.at(rs.sh_info, rel.r_offset);
            uint64_t place = reinterpret_cast<uint64_t>(where);
            // Unsigned wraparound handles negative addends: 0x1000 with addend -4 gives 0xffc.
            uint64_t sa = m.value[symi] + uint64_t(rel.r_addend);
            bool ok = true;
            switch (type) {
                case R_X86_64_64: std::memcpy(where, &sa, 8); break;
                case R_X86_64_PC64: {
                    uint64_t v = sa - place;
                    std::memcpy(where, &v, 8);
                    break;
                }
                case R_X86_64_PC32:
                case R_X86_64_PLT32: {
                    // Both types store the distance from the field itself, as there is no
                    // procedure linkage table. A field at 0x40001001 aimed at 0x40002000 with
                    // addend -4 gets 0xffb, which the processor counts from the end of the field.
                    int64_t v = int64_t(sa - place);
                    ok = fits_s32(v);
                    int32_t v32 = int32_t(v);
                    std::memcpy(where, &v32, 4);
                    break;
                }
                case R_X86_64_32:
                    // The processor zero-extends this field, so the test is unsigned; the next
                    // type is sign-extended and tested as signed.
                    ok = sa <= UINT32_MAX;
                    std::memcpy(where, &sa, 4);
                    break;
                case R_X86_64_32S:
                    ok = fits_s32(int64_t(sa));
                    std::memcpy(where, &sa, 4);
                    break;
                default: return refused(r, enoexec, "unknown relocation type " + std::to_string(type));
            }
            // The shortened value is already written by now, which does no harm because a refusal
            // discards the whole mapping.
            if (!ok) return refused(r, enoexec, "relocation overflow in " + elf.name(ri));
        }
    }
    return true;
}

// The code tables: every site is checked before any is patched.
[[nodiscard]] bool patch_code_sites(module_image &m, refusal &r) {
    // Runs after relocation, since the tests below compare the targets that the finished
    // instructions really reach.
    const ko_file &elf = m.elf;
    const module_tables &tables = m.tables;
    auto place = [&](const char *table, size_t i, code_ref c) {
        char text[32];
        std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(c.offset));
        return std::string(table) + " entry " + std::to_string(i) + " (" + elf.name(c.section) + text + ")";
    };
    // Decodes a near call or jump, whose displacement counts from the instruction's end. At 0x1000
    // with a one-byte opcode and displacement 0x20 the target is 0x1025. Returns false when the
    // instruction would run past its section.
    auto rel32_target = [&](code_ref c, unsigned opcode_len, uint64_t &target) {
        if (c.offset + opcode_len + 4 > elf.sh(c.section).sh_size) return false;
        int32_t rel;
        std::memcpy(&rel, m.at(c) + opcode_len, 4);
        target = reinterpret_cast<uint64_t>(m.at(c)) + opcode_len + 4 + uint64_t(int64_t(rel));
        return true;
    };
    uint64_t fentry = 0, thunk = 0, target = 0;
    (void)find_export("__fentry__", fentry);
    (void)find_export("__x86_return_thunk", thunk);
    // Holds the first failure. Every loop below stops once it is set, so the message names the
    // earliest bad entry.
    std::string bad;
    for (size_t i = 0; i < tables.fentry_calls.size() && bad.empty(); i++)
        if (*m.at(tables.fentry_calls[i]) != 0xe8 || !rel32_target(tables.fentry_calls[i], 1, target) ||
            target != fentry)
            bad = place("__mcount_loc", i, tables.fentry_calls[i]) + " is not a call of __fentry__";
    // Padding is checked but not changed; the range test must pass before any byte is read.
    for (size_t i = 0; i < tables.paddings.size() && bad.empty(); i++) {
        code_ref c = tables.paddings[i];
        bool ok = c.offset + function_padding_bytes <= elf.sh(c.section).sh_size;
        for (unsigned k = 0; ok && k < function_padding_bytes; k++) ok = m.at(c)[k] == padding_nop;
        if (!ok) bad = place("__patchable_function_entries", i, c) + " is not function padding";
    }
    // Any target will do here, because these calls are left as they are.
    for (size_t i = 0; i < tables.call_sites.size() && bad.empty(); i++)
        if (*m.at(tables.call_sites[i]) != 0xe8 || !rel32_target(tables.call_sites[i], 1, target))
            bad = place(".call_sites", i, tables.call_sites[i]) + " is not a call";
    for (size_t i = 0; i < tables.return_sites.size() && bad.empty(); i++) {
        code_ref c = tables.return_sites[i];
        const uint8_t *p = m.at(c);
        // A conditional near jump is 0x0f followed by 0x80 to 0x8f. Its second byte is read only
        // when it lies inside the section.
        bool jcc = p[0] == 0x0f && c.offset + 1 < elf.sh(c.section).sh_size && (p[1] & 0xf0) == 0x80;
        if (!((p[0] == 0xe9 && rel32_target(c, 1, target)) || (jcc && rel32_target(c, 2, target))) || target != thunk)
            bad = place(".return_sites", i, c) + " is not a jump to the return thunk";
    }
    std::vector<uint64_t> static_targets;
    for (size_t i = 0; i < tables.static_calls.size() && bad.empty(); i++) {
        const auto &c = tables.static_calls[i];
        // Receives the function behind the trampoline. The call is later aimed straight at it, so
        // that distance must fit in 32 bits as well, measured from the end of the five-byte call.
        uint64_t function = 0;
        if (!m.resolved[c.key_symbol] || !static_call_target(m.value[c.key_symbol], function))
            bad = place(".static_call_sites", i, c.site) + " names no static-call trampoline";
        else if (*m.at(c.site) != 0xe8 || !rel32_target(c.site, 1, target) || target != m.value[c.key_symbol] ||
                 !fits_s32(int64_t(function - (reinterpret_cast<uint64_t>(m.at(c.site)) + 5))))
            bad = place(".static_call_sites", i, c.site) + " is not a call of its trampoline";
        // Kept in table order, so that the patch loop can use the same index for both lists.
        static_targets.push_back(function);
    }
    if (!bad.empty()) return refused(r, enoexec, bad);
    // The replacement is as long as the call, so function entry runs straight on and no other
    // address moves.
    for (code_ref c : tables.fentry_calls) std::memcpy(m.at(c), fentry_nop, fentry_call_size);
    for (code_ref c : tables.return_sites) {
        uint8_t *p = m.at(c);
        if (p[0] == 0xe9) {  // jmp thunk -> ret; int3 x4
            // Only the first byte can be reached; the traps fill what remains of the five-byte
            // jump.
            const uint8_t ret[5] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc};
            std::memcpy(p, ret, sizeof ret);
        } else {  // jcc thunk -> j!cc over a ret
            // Flipping the lowest condition bit inverts the test, so "0f 84" (je) becomes "75 04
            // c3 cc cc cc". When the jump is not wanted, jne skips four bytes, from offset 2 to 6,
            // to the next instruction; otherwise the ret runs.
            const uint8_t ret[6] = {uint8_t(0x70 | ((p[1] & 0x0f) ^ 1)), 0x04, 0xc3, 0xcc, 0xcc, 0xcc};
            std::memcpy(p, ret, sizeof ret);
        }
    }
    for (size_t i = 0; i < tables.static_calls.size(); i++) {
        uint8_t *p = m.at(tables.static_calls[i].site);
        // The opcode stays and only the displacement changes. The range was tested above, so the
        // narrowing loses nothing.
        int32_t rel = int32_t(int64_t(static_targets[i] - (reinterpret_cast<uint64_t>(p) + 5)));
        std::memcpy(p + 1, &rel, 4);
    }
    return true;
}

// The loaded module's description: where its sections, text, functions
// and unwinder entries lie, its record, ".modinfo" and dependencies.
[[nodiscard]] bool describe_module(const module_image &m, loaded_module &mod, refusal &r) {
    const ko_file &elf = m.elf;
    mod.name = m.name;
    // Unmapped sections get a zero instead of being left out, so that the file's section numbers
    // remain valid indices.
    for (unsigned i = 0; i < elf.count(); i++)
        mod.section_address.push_back(m.mapped(i) ? reinterpret_cast<uint64_t>(m.at(i, 0)) : 0);
    for (size_t i = 0; i < m.tables.orc.size(); i++)
        mod.unwind.push_back({reinterpret_cast<uint64_t>(m.at(m.tables.orc_ips[i])), m.tables.orc[i]});
    // unwind_modules uses a binary search over all text sections together, so the order has to be
    // by final address.
    std::sort(mod.unwind.begin(), mod.unwind.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (unsigned i = 0; i < elf.count(); i++)
        if ((elf.sh(i).sh_flags & SHF_EXECINSTR) && m.mapped(i))
            mod.text.push_back(
                {reinterpret_cast<uint64_t>(m.at(i, 0)), reinterpret_cast<uint64_t>(m.at(i, 0)) + elf.sh(i).sh_size});
    for (size_t i = 1; i < elf.nsyms(); i++) {
        Elf64_Sym s = elf.sym(i);
        // Imported functions are left out, because their addresses lie outside this module.
        if (ELF64_ST_TYPE(s.st_info) == STT_FUNC && m.resolved[i] && s.st_shndx != SHN_UNDEF)
            mod.functions.push_back({m.value[i], s.st_size, elf.sym_name(s)});
    }
    mod.modinfo = m.info;
    mod.base = m.memory.base;
    mod.size = m.memory.size;
    // Points into the mapping, not to a copy: what is written through it is what the module's own
    // code sees.
    mod.record = reinterpret_cast<module *>(m.at(m.record, 0));
    // The terminator is looked for first, so that the comparison cannot read past the name field.
    if (strnlen(mod.record->name, module_name_len) == module_name_len || m.name != mod.record->name)
        return refused(r, enoexec, "module record names another module");
    const std::string depends = m.info.count("depends") ? m.info.at("depends") : "";
    // Splits at commas and drops empty pieces: "kunit,,x" gives "kunit" and "x".
    for (size_t start = 0; start < depends.size();) {
        size_t comma = depends.find(',', start);
        if (comma == std::string::npos) comma = depends.size();
        if (comma > start) mod.depends.push_back(depends.substr(start, comma - start));
        start = comma + 1;
    }
    int suites_idx = elf.find(".kunit_test_suites");
    if (suites_idx >= 0) {
        // The section is an array of suite pointers, already relocated, so it can be used in
        // place.
        mod.record->kunit_suites = reinterpret_cast<kunit_suite **>(m.at(unsigned(suites_idx), 0));
        mod.record->num_kunit_suites = uint32_t(elf.sh(unsigned(suites_idx)).sh_size / sizeof(void *));
    }
    mod.record->mem_base = m.memory.base;
    mod.record->mem_size = m.memory.size;
    return true;
}

// Parameters: "__param" records, set from the argument string.
[[nodiscard]] bool set_parameters(const module_image &m, loaded_module &mod, const std::string &args, refusal &r) {
    int param_idx = m.elf.find("__param");
    if (param_idx >= 0) {
        if (m.elf.sh(unsigned(param_idx)).sh_size % sizeof(kernel_param))
            return refused(r, enoexec, "bad __param size");
        mod.record->kp = reinterpret_cast<kernel_param *>(m.at(unsigned(param_idx), 0));
        mod.record->num_kp = uint32_t(m.elf.sh(unsigned(param_idx)).sh_size / sizeof(kernel_param));
    }
    // Arguments are separated by single blanks. Two blanks in a row give an empty piece, which is
    // skipped.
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
        // The loop does not stop at a match, so among records of the same name the last one is
        // used.
        for (uint32_t i = 0; i < mod.record->num_kp; i++)
            if (key == mod.record->kp[i].name) kp = &mod.record->kp[i];
        if (!kp) {
            // An unknown name is only reported; the load goes on.
            std::fprintf(stderr, "modhost: %s: unknown parameter '%s' ignored\n", m.name.c_str(), key.c_str());
            continue;
        }
        // A bare "key" passes null while "key=" passes an empty string, so the setter can tell
        // them apart. Its negative result becomes the error of the load.
        if (int err = kp->ops->set(eq == std::string::npos ? nullptr : val.c_str(), kp); err < 0)
            return refused(r, err, "'" + val + "' invalid for parameter '" + key + "'");
    }
    return true;
}

// Runs init with the module listed, so that its code can be unwound, and
// then its test suites; a module whose init fails is taken off the list.
[[nodiscard]] bool run_init(std::unique_ptr<loaded_module> mod, loaded_module *&listed, refusal &r) {
    // Taken before the move below, which leaves mod empty.
    listed = mod.get();
    modules.push_back(std::move(mod));
    current_cpu();
    if (listed->record->init) {
        // Any result other than zero counts as failure. Erasing the entry frees only the
        // description; the mapping still belongs to the image and goes when load_module returns.
        if (int err = listed->record->init()) {
            modules.erase(std::find_if(modules.begin(), modules.end(), [&](auto &m) { return m.get() == listed; }));
            listed = nullptr;
            return refused(r, err, "init failed with " + std::to_string(err));
        }
    }
    // Suites are skipped when kunit is not loaded, and a failing suite does not fail the load.
    if (listed->record->num_kunit_suites && kunit_loaded)
        listed->suite_results = kunit::run_suites(listed->record->kunit_suites, listed->record->num_kunit_suites,
                                                  listed->name, listed->tap);
    return true;
}

}  // namespace

const char *kernel_vermagic() { return VERMAGIC_STRING; }

load_result load_module(const std::vector<uint8_t> &bytes, const std::string &args) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    module_image m(bytes);
    auto mod = std::make_unique<loaded_module>();
    loaded_module *listed = nullptr;
    refusal r;
    // The order matters and the first false ends the chain. Parameters are set before init so that
    // init sees their values.
    if (!check_module(m, r) || !map_module(m, r) || !link_symbols(m, r) || !relocate(m, r) || !patch_code_sites(m, r) ||
        !describe_module(m, *mod, r) || !set_parameters(m, *mod, args, r) || !run_init(std::move(mod), listed, r))
        return refuse(r.error, m.name, r.text);  // m.memory goes with m
    m.memory.release();                          // now the listed module's, unmapped by unload_module
    load_result result;
    result.module = listed;
    return result;
}

// Walks from the given registers towards the callers until the address lies in no module. That
// last frame is included, with empty names, and the walk succeeds; otherwise why tells what
// stopped it.
bool unwind_modules(uint64_t ip, uint64_t sp, uint64_t bp, std::vector<unwind_frame> &frames, std::string &why) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    frames.clear();
    // The limit ends a walk whose stack data leads round in circles.
    for (unsigned depth = 0; depth < 64; depth++) {
        const loaded_module *m = module_at(ip);
        unwind_frame f{ip, m ? m->name : "", ""};
        if (!m) {
            frames.push_back(f);
            return true;
        }
        // An address in padding matches no function and leaves the name empty.
        for (const auto &fn : m->functions)
            if (ip >= fn.address && ip < fn.address + fn.size) f.function = fn.name;
        frames.push_back(f);
        // The last entry at or below ip, inside the same text section.
        auto it = std::upper_bound(m->unwind.begin(), m->unwind.end(), ip,
                                   [](uint64_t v, const auto &e) { return v < e.first; });
        const loaded_module::range *text = nullptr;
        for (const auto &r : m->text)
            if (ip >= r.start && ip < r.end) text = &r;
        // With entries at 0x100 and 0x110, address 0x108 uses the first. An entry before the start
        // of this text section describes other code and must not be applied.
        if (it == m->unwind.begin() || std::prev(it)->first < text->start) {
            why = m->name + ": no unwinder entry for " + f.function;
            return false;
        }
        const orc_entry &e = std::prev(it)->second;
        if (orc_type(e) != orc_type_call) {
            why = m->name + ": no unwind rule at " + (f.function.empty() ? "padding" : f.function);
            return false;
        }
        // The stack pointer's value once the function has returned. With sp at 0x7000 and an
        // offset of 16 it is 0x7010, and the return address lies just below, at 0x7008.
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
        // Without such a rule bp still holds the caller's value and is carried on unchanged.
        if (orc_bp_reg(e) == orc_reg_prev_sp)
            std::memcpy(&bp, reinterpret_cast<const void *>(cfa + uint64_t(int64_t(e.bp_offset))), 8);
        sp = cfa;
    }
    why = "backtrace too deep";
    return false;
}

// A file that cannot be opened has no module name yet, so its path opens the message.
load_result load_module_file(const std::string &path, const std::string &args) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse(-ENOENT, path, "cannot open");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return load_module(bytes, args);
}

// The pointer stays valid only until the module is unloaded.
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
    // Refused while a listed module names this one in its dependencies, since that module's code
    // may be linked to it.
    for (auto &m : modules)
        if (std::count(m->depends.begin(), m->depends.end(), name)) return ebusy;
    current_cpu();
    // Has to run before the memory is unmapped, because the exit function lies in it.
    if ((*it)->record->exit) (*it)->record->exit();
    // Done by hand: the image gave up the mapping after the load, and erasing the entry does not
    // release it.
    munmap((*it)->base, (*it)->size);
    modules.erase(it);
    return 0;
}

int load_kunit() {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    if (kunit_loaded) return -17;
    kunit_loaded = true;
    // From here on find_export also knows kunit's symbols, which modules loaded earlier did not
    // need.
    set_kunit_exports(true);
    return 0;
}

int unload_kunit() {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    if (!kunit_loaded) return -ENOENT;
    // Dependent modules hold calls into kunit, so its exports stay until they are gone.
    for (auto &m : modules)
        if (std::count(m->depends.begin(), m->depends.end(), "kunit")) return ebusy;
    kunit_loaded = false;
    set_kunit_exports(false);
    return 0;
}

void set_module_dir(const std::string &dir) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    module_dir = dir;
    // The network core can now ask for a module by alias when it needs one.
    net::set_module_request(request_module);
}

// Returns zero when a module with this alias is loaded or already was. The first file that matches
// decides, even if its load fails.
int request_module(const std::string &alias) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    if (module_dir.empty()) return -ENOENT;
    std::error_code ec;
    // With an error code given, a directory that cannot be opened yields no entries instead of an
    // exception, and the result is -ENOENT.
    for (const auto &entry : std::filesystem::directory_iterator(module_dir, ec)) {
        if (entry.path().extension() != ".ko") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ko_file elf(bytes);
        std::string why;
        std::map<std::string, std::string> info;
        // A file that cannot be read as a module is passed over, so it does not block the search.
        if (!elf.parse(why) || !parse_modinfo(elf, info)) continue;
        // Every "alias" entry counts, not only the first.
        int idx = elf.find(".modinfo");
        const char *p = reinterpret_cast<const char *>(elf.data(unsigned(idx)));
        size_t size = elf.sh(unsigned(idx)).sh_size;
        // The section is a run of zero-terminated strings; an empty one, as left by padding, moves
        // on by a single byte.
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
