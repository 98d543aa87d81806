// The relocation-list generator: against readelf's reading of the built
// probe, applied to the probe's placed image, and on hand-made ELF files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "elf_builder.h"
#include "readelf_view.h"
#include "reloc_check.h"
#include "relocation_table.h"

namespace {

using buildtools::relocation_lists;

std::vector<uint8_t> slurp(const std::string& path) {
    std::string error;
    auto data = buildtools::read_file(path, error);
    EXPECT_TRUE(data) << error;
    return data ? *data : std::vector<uint8_t>{};
}

// Splits a table file back into its three lists, checking its shape.
relocation_lists parse_table(const std::vector<uint8_t>& t) {
    std::vector<uint32_t> w(t.size() / 4);
    std::memcpy(w.data(), t.data(), w.size() * 4);
    EXPECT_EQ(t.size() % 4, 0u);
    relocation_lists out;
    // The order of the lists in the file: 64-bit, inverse 32-bit, then 32-bit.
    std::vector<uint32_t>* lists[] = {&out.list64, &out.inverse32, &out.list32};
    int part = -1;
    for (uint32_t e : w) {
        // A zero word opens the next list. The words 0, 0x81000010, 0, 0, 0x81000020 give one
        // 64-bit entry, no inverse entry and one 32-bit entry. After the third zero no list is
        // left to open, so a further zero is reported as stray.
        if (e == 0 && part < 2) {
            ++part;
            continue;
        }
        EXPECT_GE(part, 0) << "table does not start with a zero word";
        EXPECT_NE(e, 0u) << "stray zero word";
        // Entries ahead of the first zero word have no list, and part is still -1 then, so they
        // are reported above and dropped.
        if (part >= 0) lists[part]->push_back(e);
    }
    EXPECT_EQ(part, 2) << "table lacks one of its zero words";
    return out;
}

// The lists that readelf's listing implies.
relocation_lists expected_lists(const readelf_view::view& v) {
    relocation_lists l;
    for (const auto& r : v.relocs) {
        auto sec = v.sections.find(r.section);
        // Relocations for sections that are not loaded, such as debug data, have no field in the
        // running image.
        if (sec == v.sections.end() || !sec->second.alloc) continue;
        // Symbol number 0 means that the relocation has no symbol, so its value is a plain number
        // and counts as absolute.
        bool abs = r.sym == 0 || v.symtab.at(r.sym).ndx == "ABS";
        // Keeps the low half of the address: 0xffffffff81000010 becomes 0x81000010. Sign extension
        // restores the full address when the list is applied.
        uint32_t e = static_cast<uint32_t>(r.offset);
        if (r.type == "R_X86_64_64" && !abs) l.list64.push_back(e);
        if ((r.type == "R_X86_64_32" || r.type == "R_X86_64_32S") && !abs) l.list32.push_back(e);
        // A PC-relative field holds target minus place. If both move, the difference stays the
        // same; if the target is absolute and only the place moves up, the field has to shrink by
        // that amount.
        if ((r.type == "R_X86_64_PC32" || r.type == "R_X86_64_PLT32") && abs) l.inverse32.push_back(e);
    }
    // readelf lists relocations section by section, while the table is sorted by address within
    // each list.
    for (auto* x : {&l.list64, &l.inverse32, &l.list32}) std::sort(x->begin(), x->end());
    return l;
}

TEST(RelocationTable, BuiltTableMatchesReadelf) {
    auto v = readelf_view::read(KERNEL_PROPER_ELF);
    // Without this, an empty listing and an empty table would compare equal and prove nothing.
    ASSERT_FALSE(v.relocs.empty()) << "readelf saw no relocations in " << KERNEL_PROPER_ELF;
    relocation_lists want = expected_lists(v);
    relocation_lists got = parse_table(slurp(KERNEL_RELOCS_FILE));
    EXPECT_EQ(got.list64, want.list64);
    EXPECT_EQ(got.inverse32, want.inverse32);
    EXPECT_EQ(got.list32, want.list32);
    for (const auto* l : {&got.list64, &got.inverse32, &got.list32}) EXPECT_TRUE(std::is_sorted(l->begin(), l->end()));
}

// The probe's segments placed as the unpacker places them (destination =
// p_paddr - 0x1000000), read with the test's own program-header walk.
std::vector<uint8_t> place_segments(const std::vector<uint8_t>& elf, size_t size) {
    // The zero fill stands in for memory beyond a segment's file data and for gaps between
    // segments. The size must cover each loaded segment, since the copies below are not checked
    // against it.
    std::vector<uint8_t> image(size, 0);
    uint64_t phoff;
    uint16_t phnum;
    // Offsets 32 and 56 are e_phoff and e_phnum in a 64-bit ELF header; each program header takes
    // 56 bytes.
    std::memcpy(&phoff, elf.data() + 32, 8);
    std::memcpy(&phnum, elf.data() + 56, 2);
    for (uint16_t i = 0; i < phnum; ++i) {
        const uint8_t* ph = elf.data() + phoff + i * 56;
        uint32_t type;
        uint64_t off, paddr, filesz;
        std::memcpy(&type, ph, 4);
        std::memcpy(&off, ph + 8, 8);
        std::memcpy(&paddr, ph + 24, 8);
        std::memcpy(&filesz, ph + 32, 8);
        // Type 1 is PT_LOAD; the other headers describe data that needs no copy of its own.
        if (type != 1) continue;
        // A segment with physical address 0x1200000 lands at offset 0x200000 of the image.
        std::memcpy(image.data() + (paddr - 0x1000000), elf.data() + off, filesz);
    }
    return image;
}

constexpr uint64_t LINK = 0xffffffff81000000ull;

// Finds a field by its link-time virtual address, which works because a segment's virtual offset
// from LINK equals its physical offset from 0x1000000.
uint8_t* field_at(std::vector<uint8_t>& image, uint64_t vaddr) { return image.data() + (vaddr - LINK); }

// Fields may be unaligned, so they are copied out and back. T is unsigned here, so the sum wraps,
// and that is what lets a negative offset be added.
template <typename T>
void add_to(uint8_t* p, T d) {
    T v;
    std::memcpy(&v, p, sizeof v);
    v += d;
    std::memcpy(p, &v, sizeof v);
}

TEST(RelocationTable, ProbeRelocatesConsistentlyAtEveryOffset) {
    auto elf = slurp(PROBE_ELF);
    auto v = readelf_view::read(PROBE_ELF);
    ASSERT_FALSE(v.loads.empty());
    uint64_t footprint = 0;
    // The highest segment end in memory, measured from the link base, so the image has room for
    // zero-filled data too.
    for (const auto& s : v.loads) footprint = std::max(footprint, s.vaddr + s.memsz - LINK);
    std::string error;
    auto parsed = buildtools::parse_elf(elf, error);
    ASSERT_TRUE(parsed) << error;
    auto lists = buildtools::collect_relocations(*parsed, error);
    ASSERT_TRUE(lists) << error;
    // The probe must contain all three kinds, or part of the comparison below would run on
    // nothing.
    EXPECT_FALSE(lists->list64.empty());
    EXPECT_FALSE(lists->inverse32.empty());
    EXPECT_FALSE(lists->list32.empty());

    const uint8_t* recs_at = nullptr;
    size_t nrecs = 0;
    // This copy stays unrelocated. Each round starts from it, so offsets do not add up from one
    // round to the next.
    const std::vector<uint8_t> base = place_segments(elf, footprint);
    {
        uint64_t b = v.symbol_values.at("probe_reloc_records");
        uint64_t e = v.symbol_values.at("probe_reloc_records_end");
        recs_at = base.data() + (b - LINK);
        nrecs = (e - b) / sizeof(probe::reloc_record);
        ASSERT_GT(nrecs, 0u);
    }
    // The records lie inside the image, so they are read at the same offset in the copy under
    // check and not from base.
    auto check = [&](const std::vector<uint8_t>& image, uint64_t virt_base) {
        const auto* recs = reinterpret_cast<const probe::reloc_record*>(image.data() + (recs_at - base.data()));
        return probe::check_relocations(recs, recs + nrecs, image.data(), virt_base);
    };

    // Zero is the control case, and the others are multiples of 2 MiB. The largest puts the base
    // at 0xffffffffbf000000, where sign-extended 32-bit addresses still reach.
    for (uint64_t delta : {0ull, 0x200000ull, 0x1e00000ull, 0x20000000ull, 0x3e000000ull}) {
        SCOPED_TRACE("virtual offset " + std::to_string(delta));
        // The generator's lists, applied as the unpacker applies them.
        std::vector<uint8_t> a = base;
        // The double cast sign-extends the entry: 0x81000010 becomes 0xffffffff81000010 again.
        for (uint32_t e : lists->list32) add_to<uint32_t>(field_at(a, int64_t(int32_t(e))), uint32_t(delta));
        // For an offset of 0x200000 this adds 0xffe00000, which modulo 2^32 is the same as
        // subtracting 0x200000.
        for (uint32_t e : lists->inverse32) add_to<uint32_t>(field_at(a, int64_t(int32_t(e))), uint32_t(-delta));
        for (uint32_t e : lists->list64) add_to<uint64_t>(field_at(a, int64_t(int32_t(e))), delta);
        // readelf's relocations, applied by their meaning.
        std::vector<uint8_t> b = base;
        // This second image is made without the generator's lists, so an error in collecting them
        // cannot hide in both images.
        for (const auto& r : v.relocs) {
            if (!v.sections.at(r.section).alloc) continue;
            bool abs = r.sym == 0 || v.symtab.at(r.sym).ndx == "ABS";
            if (r.type == "R_X86_64_64" && !abs) add_to<uint64_t>(field_at(b, r.offset), delta);
            if ((r.type == "R_X86_64_32" || r.type == "R_X86_64_32S") && !abs)
                add_to<uint32_t>(field_at(b, r.offset), uint32_t(delta));
            if ((r.type == "R_X86_64_PC32" || r.type == "R_X86_64_PLT32") && abs)
                add_to<uint32_t>(field_at(b, r.offset), uint32_t(-delta));
        }
        EXPECT_TRUE(a == b) << "generator's lists and readelf's relocations disagree";

        auto rc = check(a, LINK + delta);
        EXPECT_EQ(rc.bad, 0u) << "first bad record " << rc.first_bad;
        // No bad records would mean little if the walk had stopped early, so the number visited is
        // compared as well.
        EXPECT_EQ(rc.checked, nrecs);
        for (int k = PROBE_RELOC_64; k <= PROBE_RELOC_ABS32; ++k)
            EXPECT_TRUE(rc.kinds_seen & (1u << k)) << "no record of kind " << k;
        // At offset 0 the untouched image is already right and would pass.
        if (delta != 0) {
            // An image left unrelocated must fail the probe's own check.
            EXPECT_GT(check(base, LINK + delta).bad, 0u);
        }
    }
}

// Hand-made ELF files: what is listed, what is left out, what is refused.
struct generator_case {
    const char* name;
    std::vector<fixture::rela> text_relas;
    std::vector<fixture::rela> note_relas;
    const char* error;  // substring of the refusal, or nullptr
    std::vector<uint32_t> list64, inverse32, list32;
};

TEST(RelocationTable, HandMadeFiles) {
    using namespace fixture;
    constexpr uint64_t T = 0xffffffff81000000ull;
    // Each relocation is given as field address, type and symbol. Types 1, 10 and 11 are the
    // absolute kinds R_X86_64_64, _32 and _32S; 2 and 4 are the PC-relative PC32 and PLT32. In the
    // case of a field past its section, an 8-byte field at 0xfc would end at 0x104.
    const generator_case cases[] = {
        {"every kind against a section, listed ascending",
         {{T + 0x20, 1, sym_text}, {T + 0x10, 1, sym_text}, {T + 0x30, 11, sym_text}, {T + 0x28, 10, sym_text}},
         {},
         nullptr,
         {0x81000010, 0x81000020},
         {},
         {0x81000028, 0x81000030}},
        {"PC-relative against a section is left out, against an absolute symbol inverted",
         {{T + 0x40, 2, sym_text}, {T + 0x44, 4, sym_text}, {T + 0x48, 2, sym_abs}, {T + 0x4c, 4, sym_abs}},
         {},
         nullptr,
         {},
         {0x81000048, 0x8100004c},
         {}},
        {"absolute targets do not move",
         {{T, 1, sym_abs}, {T + 8, 10, sym_abs}, {T + 12, 11, sym_abs}, {T + 16, 1, sym_weak}},
         {},
         nullptr,
         {},
         {},
         {}},
        {"non-allocated sections are ignored, whatever the kind",
         {},
         {{0x4, 9, sym_text}, {0x8, 1, sym_undef}},
         nullptr,
         {},
         {},
         {}},
        {"R_X86_64_NONE is ignored", {{T, 0, sym_text}}, {}, nullptr, {}, {}, {}},
        {"an unknown kind is refused", {{T + 0x10, 9, sym_text}}, {}, "unsupported relocation type 9", {}, {}, {}},
        {"a field past its section is refused", {{T + 0xfc, 1, sym_text}}, {}, "outside its section", {}, {}, {}},
        {"an undefined target is refused", {{T + 0x10, 1, sym_undef}}, {}, "undefined symbol undef", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        elf_spec spec;
        spec.text_relas = c.text_relas;
        spec.note_relas = c.note_relas;
        std::string error;
        auto elf = buildtools::parse_elf(build_elf(spec), error);
        // Bad relocations must not stop the parser; refusing them is the job of
        // collect_relocations.
        ASSERT_TRUE(elf) << error;
        auto lists = buildtools::collect_relocations(*elf, error);
        if (c.error) {
            EXPECT_FALSE(lists);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(lists) << error;
        EXPECT_EQ(lists->list64, c.list64);
        EXPECT_EQ(lists->inverse32, c.inverse32);
        EXPECT_EQ(lists->list32, c.list32);
    }
}

// The limit applies to where a field starts and includes the extent itself: 0x80 is accepted
// although its four bytes end at 0x84, while a field starting at 0x84 is refused.
TEST(RelocationTable, FieldsUpToTheExtentAreAccepted) {
    // .bss moved to start + 0x80: the relocation extent is 0x80.
    const struct {
        uint64_t offset;
        bool accepted;
    } cases[] = {{0x7c, true}, {0x80, true}, {0x84, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("32-bit field at offset " + std::to_string(c.offset));
        fixture::elf_spec spec;
        spec.text_relas = {{0xffffffff81000000ull + c.offset, 11, fixture::sym_text}};
        auto bytes = fixture::build_elf(spec);
        uint64_t shoff, bss = 0xffffffff81000080ull;
        // Offset 40 of the ELF header is e_shoff, the file position of the section headers.
        std::memcpy(&shoff, bytes.data() + 40, 8);
        // Overwrites sh_addr, 16 bytes into the 64-byte header of section 2, which has to be .bss
        // in the built file. A change in the builder's section order would patch the wrong
        // section.
        std::memcpy(bytes.data() + shoff + 2 * 64 + 16, &bss, 8);
        std::string error;
        auto elf = buildtools::parse_elf(bytes, error);
        ASSERT_TRUE(elf) << error;
        auto lists = buildtools::collect_relocations(*elf, error);
        EXPECT_EQ(bool(lists), c.accepted) << error;
        if (!c.accepted) {
            EXPECT_NE(error.find("outside the image"), std::string::npos) << error;
        }
    }
}

TEST(RelocationTable, SerializedLayout) {
    relocation_lists l{{0x81000010}, {}, {0x81000020, 0x81000028}};
    auto t = buildtools::serialize_table(l);
    std::vector<uint32_t> w(t.size() / 4);
    std::memcpy(w.data(), t.data(), t.size());
    // The empty inverse list leaves two zero words side by side: three zero words and three
    // entries, 24 bytes in all.
    EXPECT_EQ(w, (std::vector<uint32_t>{0, 0x81000010, 0, 0, 0x81000020, 0x81000028}));
}

}  // namespace
