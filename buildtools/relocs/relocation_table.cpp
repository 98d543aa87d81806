/*
 * Turns the relocation sections kept in a linked x86-64 ELF into three sorted lists of field
 * addresses, then flattens these into bytes. collect_relocations first asks find_image_bounds for
 * the allowed address range, then walks the relocation sections and files each relevant field by
 * its kind and by whether its symbol is absolute. serialize_table needs nothing but the finished
 * lists. The functions that can fail return an empty optional and leave the reason in the caller's
 * error string.
 */
#include "relocation_table.h"

#include <algorithm>
#include <cstdio>

namespace buildtools {
namespace {

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

constexpr uint8_t STB_WEAK = 2;

}  // namespace

std::optional<image_bounds> find_image_bounds(const elf_file& elf, std::string& error) {
    std::optional<uint64_t> start;
    // Scans every segment for the lowest address, so the result does not depend on the order of
    // the program headers.
    for (const auto& s : elf.segments)
        if (s.type == PT_LOAD && (!start || s.vaddr < *start)) start = s.vaddr;
    if (!start) {
        error = "no PT_LOAD segment";
        return std::nullopt;
    }
    const elf_section* bss = elf.find_section(".bss");
    // A .bss below the start would make the unsigned subtraction further down wrap to a huge
    // extent.
    if (!bss || bss->addr < *start) {
        error = "no .bss section inside the image";
        return std::nullopt;
    }
    return image_bounds{*start, bss->addr - *start};
}

std::optional<relocation_lists> collect_relocations(const elf_file& elf, std::string& error) {
    auto bounds = find_image_bounds(elf, error);
    if (!bounds) return std::nullopt;
    relocation_lists lists;
    std::vector<elf_symbol> symbols;
    std::vector<elf_rela> relas;
    for (const auto& rs : elf.sections) {
        if (rs.type != SHT_RELA && rs.type != SHT_REL) continue;
        // Both fields index the section list below, so they are checked first, even for sections
        // that are then skipped as non-allocated.
        if (rs.info >= elf.sections.size() || rs.link >= elf.sections.size()) {
            error = rs.name + ": bad section links";
            return std::nullopt;
        }
        const elf_section& target = elf.sections[rs.info];
        // This comes before the SHT_REL test, so REL sections for non-allocated data are skipped
        // rather than refused.
        if (!(target.flags & SHF_ALLOC)) continue;
        if (rs.type == SHT_REL) {
            error = rs.name + ": REL relocations are not supported";
            return std::nullopt;
        }
        if (!read_symbols(elf, elf.sections[rs.link], symbols, error) || !read_relas(elf, rs, relas, error))
            return std::nullopt;
        for (const auto& r : relas) {
            const std::string where = " at " + hex(r.offset) + " in " + target.name;
            if (r.type == R_X86_64_NONE) continue;
            unsigned width;
            std::vector<uint32_t>* list;
            bool absolute_only;  // PC-relative kinds move only against absolute targets
            switch (r.type) {
                case R_X86_64_64:
                    width = 8;
                    list = &lists.list64;
                    absolute_only = false;
                    break;
                case R_X86_64_32:
                case R_X86_64_32S:
                    width = 4;
                    list = &lists.list32;
                    absolute_only = false;
                    break;
                case R_X86_64_PC32:
                case R_X86_64_PLT32:
                    width = 4;
                    list = &lists.inverse32;
                    absolute_only = true;
                    break;
                default: error = "unsupported relocation type " + std::to_string(r.type) + where; return std::nullopt;
            }
            if (r.sym >= symbols.size()) {
                error = "relocation against a missing symbol" + where;
                return std::nullopt;
            }
            const elf_symbol& sym = symbols[r.sym];
            // The upper four bits of info hold the symbol binding. An undefined weak symbol is let
            // through and counts as absolute further down.
            bool weak = (sym.info >> 4) == STB_WEAK;
            if (r.sym != 0 && sym.shndx == SHN_UNDEF && !weak) {
                error = "relocation against undefined symbol " + sym.name + where;
                return std::nullopt;
            }
            bool absolute = r.sym == 0 || sym.shndx == SHN_ABS || sym.shndx == SHN_UNDEF;
            // Moving the image by D leaves a 64-bit field against an absolute symbol unchanged,
            // and likewise a PC-relative field whose target moves with it. A PC-relative field
            // against an absolute target must drop by D, since only its own address grew.
            if (absolute != absolute_only) continue;
            // Written as subtractions so that no sum can overflow. With size 16 and width 8, a
            // field at offset 8 passes, while one at offset 9 leaves 7 bytes and fails.
            if (r.offset < target.addr || r.offset - target.addr > target.size ||
                target.size - (r.offset - target.addr) < width) {
                error = "relocation field outside its section" + where;
                return std::nullopt;
            }
            // The field must lie in the image and in the top 2 GiB, where
            // its low 32 bits sign-extend back to its address.
            if (r.offset < bounds->start || r.offset - bounds->start > bounds->extent ||
                r.offset < 0xffffffff80000000ull) {
                error = "relocation field outside the image" + where;
                return std::nullopt;
            }
            // The range check above makes the cut reversible: 0xffffffff81000010 is stored as
            // 0x81000010.
            list->push_back(static_cast<uint32_t>(r.offset));
        }
    }
    // All entries share the same upper 32 bits, so ordering the low halves orders the full
    // addresses.
    for (auto* l : {&lists.list64, &lists.inverse32, &lists.list32}) std::sort(l->begin(), l->end());
    return lists;
}

std::vector<uint8_t> serialize_table(const relocation_lists& lists) {
    std::vector<uint8_t> out;
    auto put = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (const auto* l : {&lists.list64, &lists.inverse32, &lists.list32}) {
        // Zero can mark the start of a list because a collected entry is at least 0x80000000.
        // Empty lists still give their marker, so the smallest table is 12 bytes.
        put(0);
        for (uint32_t e : *l) put(e);
    }
    return out;
}

}  // namespace buildtools
