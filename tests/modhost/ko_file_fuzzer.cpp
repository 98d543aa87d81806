// Fuzzes the module-file parsers that the loader runs before mapping a file,
// and checks what they conclude against the file's own bytes: every
// .modinfo pair and __versions entry they report is in those sections, and
// every code place of the site and unwinder tables lies inside a text
// section of the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ko_file.h"

namespace {

// Aborting is what makes the fuzzer record the input as a failure; returning would count it as
// handled.
void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "ko_file fuzzer: %s\n", what);
        std::abort();
    }
}

// Searches at any byte offset, not just at entry starts, so it confirms that the bytes occur in
// the section, not which entry they came from.
bool section_holds(const modhost::ko_file &elf, const char *name, const void *bytes, size_t n) {
    const int i = elf.find(name);
    if (i < 0 || elf.sh(unsigned(i)).sh_type == SHT_NOBITS) return false;
    const auto *p = elf.data(unsigned(i));
    const size_t size = elf.sh(unsigned(i)).sh_size;
    // The n <= size test guards the unsigned subtraction: with size 4 and n 6, size - n would wrap
    // to a huge bound.
    for (size_t at = 0; n <= size && at <= size - n; at++)
        if (std::memcmp(p + at, bytes, n) == 0) return true;
    return false;
}

void check_code(const modhost::ko_file &elf, const modhost::code_ref &c) {
    // Has to come first, because elf.sh does not check its index.
    check(c.section < elf.count(), "code place in a section the file does not have");
    const Elf64_Shdr &s = elf.sh(c.section);
    check((s.sh_flags & SHF_EXECINSTR) != 0, "code place outside a text section");
    check(c.offset < s.sh_size, "code place past its section");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // ko_file keeps a reference to this vector, so it must outlive elf.
    std::vector<uint8_t> bytes(data, data + size);
    modhost::ko_file elf(bytes);
    std::string why;
    if (!elf.parse(why)) return 0;
    // The names are read only to exercise the string-table lookups, which have to cope with bad
    // indexes.
    for (unsigned i = 0; i < elf.count(); i++) (void)elf.name(i);
    for (size_t i = 0; i < elf.nsyms(); i++) (void)elf.sym_name(elf.sym(i));

    std::map<std::string, std::string> info;
    if (modhost::parse_modinfo(elf, info))
        for (const auto &[key, value] : info) {
            // Keys end at the first '=', so joining again restores the original entry; the extra
            // byte in the length covers its terminator.
            const std::string pair = key + "=" + value;
            check(section_holds(elf, ".modinfo", pair.c_str(), pair.size() + 1), "a .modinfo pair not in the section");
        }
    std::map<std::string, uint32_t> versions;
    if (modhost::parse_versions(elf, versions, why))
        for (const auto &[name, crc] : versions) {
            check(name.size() < sizeof(modhost::versions_record::name), "a __versions name longer than its field");
            check(section_holds(elf, "__versions", name.c_str(), name.size() + 1),
                  "a __versions name not in the section");
            // The record holds the checksum in eight bytes and the parser keeps the low four,
            // which come first in the little-endian file.
            const uint32_t narrow = crc;
            check(section_holds(elf, "__versions", &narrow, 4), "a __versions checksum not in the section");
        }
    (void)modhost::check_relocation_tables(elf, why);
    // Runs whatever check_relocation_tables returned, so parse_module_tables also meets files with
    // bad relocations and must do its own bounds checks.
    modhost::module_tables tables;
    if (modhost::parse_module_tables(elf, tables, why)) {
        for (const auto *list :
             {&tables.fentry_calls, &tables.paddings, &tables.return_sites, &tables.call_sites, &tables.orc_ips})
            for (const modhost::code_ref &c : *list) check_code(elf, c);
        for (const auto &s : tables.static_calls) {
            check_code(elf, s.site);
            check(s.key_symbol < elf.nsyms(), "static-call key outside the symbol table");
        }
        check(tables.orc.size() == tables.orc_ips.size(), "unwinder entries and places differ in number");
    }
    return 0;
}
