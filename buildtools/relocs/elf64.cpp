/*
 * Decodes ELF64 structures from a byte vector by fixed field offsets, without the system ELF
 * header. parse_elf validates the file and fills the segment and section lists; read_symbols and
 * read_relas then decode individual sections on demand, relying on the section ranges that
 * parse_elf has already checked. The file helpers at the end supply the bytes and write results,
 * and failures throughout are reported as a false or empty result plus an error string.
 */
#include "elf64.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace buildtools {
namespace {

// Does no range check; callers establish that off plus the size of T lies within b. The memcpy
// permits unaligned offsets.
template <typename T>
T get(const std::vector<uint8_t>& b, uint64_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Subtracting from the file size avoids overflow in off + len. For 100 bytes, off 40 accepts len
// 60 but not 61, and off 100 accepts only len 0.
bool in_file(const std::vector<uint8_t>& b, uint64_t off, uint64_t len) {
    return off <= b.size() && len <= b.size() - off;
}

}  // namespace

const elf_section* elf_file::find_section(const std::string& name) const {
    for (const auto& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

std::optional<elf_file> parse_elf(std::vector<uint8_t> bytes, std::string& error) {
    elf_file f;
    f.bytes = std::move(bytes);
    const auto& b = f.bytes;
    // An ELF64 header is 64 bytes, so this size test covers all the fixed-offset reads below. The
    // magic is split into two literals because E is a hex digit and would otherwise be absorbed
    // into the \x7f escape.
    if (b.size() < 64 || std::memcmp(b.data(),
                                     "\x7f"
                                     "ELF",
                                     4) != 0) {
        error = "not an ELF file";
        return std::nullopt;
    }
    if (b[4] != 2 || b[5] != 1) {
        error = "not a little-endian ELF64 file";
        return std::nullopt;
    }
    f.type = get<uint16_t>(b, 16);
    f.machine = get<uint16_t>(b, 18);
    if (f.machine != 62) {
        error = "not an x86-64 ELF file";
        return std::nullopt;
    }
    f.entry = get<uint64_t>(b, 24);
    uint64_t phoff = get<uint64_t>(b, 32), shoff = get<uint64_t>(b, 40);
    uint16_t phentsize = get<uint16_t>(b, 54), phnum = get<uint16_t>(b, 56);
    uint16_t shentsize = get<uint16_t>(b, 58), shnum = get<uint16_t>(b, 60);
    uint16_t shstrndx = get<uint16_t>(b, 62);
    // A count of zero skips the checks, as a file without program headers need not have a
    // meaningful offset or entry size.
    if (phnum && (phentsize != 56 || !in_file(b, phoff, uint64_t{phnum} * 56))) {
        error = "program headers lie outside the file";
        return std::nullopt;
    }
    if (shnum && (shentsize != 64 || !in_file(b, shoff, uint64_t{shnum} * 64))) {
        error = "section headers lie outside the file";
        return std::nullopt;
    }
    for (uint16_t i = 0; i < phnum; ++i) {
        uint64_t p = phoff + uint64_t{i} * 56;
        // The read starts at p and jumps to p + 8 because the 32-bit flags at p + 4 are not kept.
        f.segments.push_back({get<uint32_t>(b, p), get<uint64_t>(b, p + 8), get<uint64_t>(b, p + 16),
                              get<uint64_t>(b, p + 24), get<uint64_t>(b, p + 32), get<uint64_t>(b, p + 40),
                              get<uint64_t>(b, p + 48)});
    }
    // Names are resolved in a second pass, since the name table may be described by a later header
    // than the sections it names.
    std::vector<uint32_t> name_offsets;
    for (uint16_t i = 0; i < shnum; ++i) {
        uint64_t p = shoff + uint64_t{i} * 64;
        elf_section s;
        name_offsets.push_back(get<uint32_t>(b, p));
        s.type = get<uint32_t>(b, p + 4);
        s.flags = get<uint64_t>(b, p + 8);
        s.addr = get<uint64_t>(b, p + 16);
        s.offset = get<uint64_t>(b, p + 24);
        s.size = get<uint64_t>(b, p + 32);
        s.link = get<uint32_t>(b, p + 40);
        s.info = get<uint32_t>(b, p + 44);
        s.entsize = get<uint64_t>(b, p + 56);
        // NOBITS sections take no file space, so their offset and size may legitimately reach past
        // the end.
        if (s.type != SHT_NOBITS && !in_file(b, s.offset, s.size)) {
            error = "section " + std::to_string(i) + " lies outside the file";
            return std::nullopt;
        }
        f.sections.push_back(s);
    }
    if (shnum) {
        if (shstrndx >= shnum || f.sections[shstrndx].type == SHT_NOBITS) {
            error = "bad section-name table index";
            return std::nullopt;
        }
        const auto& strs = f.sections[shstrndx];
        for (size_t i = 0; i < f.sections.size(); ++i) {
            auto& s = f.sections[i];
            uint64_t off = name_offsets[i];
            if (off >= strs.size) {
                error = "section name outside the name table";
                return std::nullopt;
            }
            const char* start = reinterpret_cast<const char*>(b.data() + strs.offset + off);
            // The length is capped at the end of the name table, so a name lacking its NUL is cut
            // there instead of being read further.
            s.name.assign(start, strnlen(start, strs.size - off));
        }
    }
    return f;
}

// Replaces the contents of out. Pass a section belonging to elf itself, because its range is not
// checked again here.
bool read_symbols(const elf_file& elf, const elf_section& symtab, std::vector<elf_symbol>& out, std::string& error) {
    const auto& b = elf.bytes;
    if (symtab.link >= elf.sections.size() || symtab.entsize != 24 || symtab.type == SHT_NOBITS ||
        elf.sections[symtab.link].type == SHT_NOBITS) {
        error = "malformed symbol table " + symtab.name;
        return false;
    }
    const auto& strs = elf.sections[symtab.link];
    out.clear();
    for (uint64_t p = symtab.offset; p + 24 <= symtab.offset + symtab.size; p += 24) {
        elf_symbol s;
        uint32_t name = get<uint32_t>(b, p);
        s.info = b[p + 4];
        s.shndx = get<uint16_t>(b, p + 6);
        s.value = get<uint64_t>(b, p + 8);
        // An out-of-range name leaves the symbol unnamed but still appended, so positions in out
        // keep matching the symbol indexes that relocations use.
        if (name < strs.size) {
            const char* start = reinterpret_cast<const char*>(b.data() + strs.offset + name);
            s.name.assign(start, strnlen(start, strs.size - name));
        }
        out.push_back(std::move(s));
    }
    return true;
}

// Replaces out with the entries in file order; a tail shorter than 24 bytes is ignored.
bool read_relas(const elf_file& elf, const elf_section& rela, std::vector<elf_rela>& out, std::string& error) {
    if (rela.entsize != 24 || rela.type == SHT_NOBITS) {
        error = "malformed relocation section " + rela.name;
        return false;
    }
    out.clear();
    for (uint64_t p = rela.offset; p + 24 <= rela.offset + rela.size; p += 24) {
        uint64_t info = get<uint64_t>(elf.bytes, p + 8);
        // The low half of info is the relocation type and the high half the symbol index:
        // 0x500000002 gives type 2, symbol 5.
        out.push_back({get<uint64_t>(elf.bytes, p), static_cast<uint32_t>(info), static_cast<uint32_t>(info >> 32),
                       get<int64_t>(elf.bytes, p + 16)});
    }
    return true;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = path + ": read error";
        return std::nullopt;
    }
    return data;
}

std::optional<elf_file> read_elf_file(const std::string& path, std::string& error) {
    auto data = read_file(path, error);
    if (!data) return std::nullopt;
    auto elf = parse_elf(std::move(*data), error);
    // Only parse errors get the path added here, as read_file has already put it in its own
    // messages.
    if (!elf) error = path + ": " + error;
    return elf;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so the test below also catches late write errors.
    out.close();
    if (!out) {
        error = path + ": write failed";
        return false;
    }
    return true;
}

}  // namespace buildtools
