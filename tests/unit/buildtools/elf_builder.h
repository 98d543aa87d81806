/*
 * Serialises an ELF file into a growing byte vector. build_elf takes addresses and relocation
 * lists from an elf_spec, lays the section contents one after another and records where each
 * starts. The section header table is built from those offsets, and the ELF header, which needs
 * the table's own offset, is written last into the zeroed space before .text. Multi-byte values
 * are copied in host byte order, which has to be little-endian to match the header.
 */
#pragma once
// Small ELF64 x86-64 executables made in memory for the tool tests: one
// PT_LOAD, a .text with relocations, an empty .rodata, a .bss, a
// non-allocated .note.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fixture {

struct rela {
    // Goes into the file as given: vaddr is not added to it.
    uint64_t offset;
    uint32_t type;
    uint32_t sym;  // index into the fixed symbol table below
};

// Symbols: 0 null, 1 .text section, 2 absolute 0x5000, 3 undefined global,
// 4 undefined weak.
enum : uint32_t { sym_none = 0, sym_text = 1, sym_abs = 2, sym_undef = 3, sym_weak = 4 };

struct elf_spec {
    uint64_t vaddr = 0xffffffff81000000ull;
    uint64_t paddr = 0x1000000;
    uint64_t align = 0x200000;
    // At least 120, since the 64-byte ELF header and the 56-byte program header are written below
    // it.
    uint64_t text_offset = 0x200000;  // file offset of .text
    uint64_t text_size = 0x100;
    std::vector<rela> text_relas;
    std::vector<rela> note_relas;  // relocations of the non-allocated section
};

inline std::vector<uint8_t> build_elf(const elf_spec& s) {
    std::vector<uint8_t> f;
    auto at = [&f](uint64_t off, const void* p, size_t n) {
        // Grows with zeros and never shrinks, so a write at f.size() appends while one at a lower
        // offset patches bytes already there.
        if (f.size() < off + n) f.resize(off + n);
        std::memcpy(f.data() + off, p, n);
    };
    auto u16 = [&](uint64_t off, uint16_t v) { at(off, &v, 2); };
    auto u32 = [&](uint64_t off, uint32_t v) { at(off, &v, 4); };
    auto u64 = [&](uint64_t off, uint64_t v) { at(off, &v, 8); };
    // The next page boundary after .text: the default size 0x100 gives vaddr + 0x1000, and a size
    // of exactly 0x1000 gives the same.
    const uint64_t bss_addr = s.vaddr + ((s.text_size + 0xfff) & ~0xfffull);
    f.resize(s.text_offset + s.text_size, 0);

    // Appended after .text: .note, .rela.text, .rela.note, .symtab, .strtab, .shstrtab.
    uint64_t note_off = f.size(), note_size = 16;
    f.resize(note_off + note_size, 0);
    auto put_relas = [&](const std::vector<rela>& rs) {
        uint64_t off = f.size();
        for (const auto& r : rs) {
            uint64_t p = f.size();
            u64(p, r.offset);
            // The symbol index takes the high half: sym_abs with type 2 gives 0x200000002.
            u64(p + 8, (uint64_t{r.sym} << 32) | r.type);
            u64(p + 16, 0);
        }
        return off;
    };
    uint64_t rtext_off = put_relas(s.text_relas), rnote_off = put_relas(s.note_relas);
    // The names start at 1, 5 and 11, the numbers used in syms; a longer name shifts those after
    // it.
    const char strtab[] = "\0abs\0undef\0weak\0";
    uint64_t sym_off = f.size();
    struct {
        uint32_t name;
        uint8_t info;
        uint16_t shndx;
        uint64_t value;
    } syms[] = {{0, 0, 0, 0}, {0, 3, 1, s.vaddr}, {1, 0x10, 0xfff1, 0x5000}, {5, 0x10, 0, 0}, {11, 0x20, 0, 0}};
    for (const auto& y : syms) {
        uint64_t p = f.size();
        u32(p, y.name);
        // Indexing f does not grow it, so bytes p + 4 to p + 7 must exist before info is stored.
        f.push_back(0), f.push_back(0), f.push_back(0), f.push_back(0);
        f[p + 4] = y.info;
        u16(p + 6, y.shndx);
        u64(p + 8, y.value);
        u64(p + 16, 0);
    }
    uint64_t str_off = f.size();
    at(str_off, strtab, sizeof strtab);
    const char shstr[] = "\0.text\0.bss\0.note\0.rela.text\0.rela.note\0.symtab\0.strtab\0.shstrtab\0.rodata\0";
    uint64_t shstr_off = f.size();
    at(shstr_off, shstr, sizeof shstr);
    while (f.size() % 8) f.push_back(0);

    struct sh {
        uint32_t name, type;
        uint64_t flags, addr, off, size;
        uint32_t link, info;
        uint64_t align, entsize;
    };
    // Position is meaning here: the relocation sections refer to .symtab as 6 and to their targets
    // as 1 and 3. The 2 in .symtab's info is the index of its first non-local symbol.
    const sh shdrs[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {1, 1, 6, s.vaddr, s.text_offset, s.text_size, 0, 0, 16, 0},                    // 1 .text
        {7, 8, 3, bss_addr, s.text_offset + s.text_size, 0x1000, 0, 0, 4096, 0},        // 2 .bss
        {12, 7, 0, 0, note_off, note_size, 0, 0, 4, 0},                                 // 3 .note
        {18, 4, 0x40, 0, rtext_off, s.text_relas.size() * 24, 6, 1, 8, 24},             // 4 .rela.text
        {29, 4, 0x40, 0, rnote_off, s.note_relas.size() * 24, 6, 3, 8, 24},             // 5 .rela.note
        {40, 2, 0, 0, sym_off, sizeof syms / sizeof syms[0] * 24, 7, 2, 8, 24},         // 6 .symtab
        {48, 3, 0, 0, str_off, sizeof strtab, 0, 0, 1, 0},                              // 7 .strtab
        {56, 3, 0, 0, shstr_off, sizeof shstr, 0, 0, 1, 0},                             // 8 .shstrtab
        {66, 1, 2, s.vaddr + s.text_size, s.text_offset + s.text_size, 0, 0, 0, 1, 0},  // 9 .rodata
    };
    uint64_t shoff = f.size();
    for (const auto& h : shdrs) {
        uint64_t p = f.size();
        f.resize(p + 64, 0);
        u32(p, h.name);
        u32(p + 4, h.type);
        u64(p + 8, h.flags);
        u64(p + 16, h.addr);
        u64(p + 24, h.off);
        u64(p + 32, h.size);
        u32(p + 40, h.link);
        u32(p + 44, h.info);
        u64(p + 48, h.align);
        u64(p + 56, h.entsize);
    }
    // ELF header and one PT_LOAD at 64.
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    at(0, ident, 16);
    u16(16, 2);
    u16(18, 62);
    u32(20, 1);
    u64(24, s.paddr);
    u64(32, 64);
    u64(40, shoff);
    u16(52, 64);
    u16(54, 56);
    u16(56, 1);
    u16(58, 64);
    // Section count, then the index of .shstrtab; both must follow changes to shdrs.
    u16(60, 10);
    u16(62, 8);
    u32(64, 1);
    u32(68, 5);
    u64(72, s.text_offset);
    u64(80, s.vaddr);
    u64(88, s.paddr);
    u64(96, s.text_size);
    // Memory size runs to the end of .bss: by default 0x2000 against 0x100 bytes in the file.
    u64(104, bss_addr + 0x1000 - s.vaddr);
    u64(112, s.align);
    return f;
}

}  // namespace fixture
