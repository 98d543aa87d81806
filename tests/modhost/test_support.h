// Shared helpers of the loader tests: the built .ko files and their sections.
#pragma once
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_runtime.h"
#include "module_loader.h"
#include "net_core.h"

namespace modhost::test {

inline std::string ko_path(const std::string &name) { return std::string(MODULE_DIR) + "/" + name + ".ko"; }

// EXPECT_TRUE records a failure but does not stop the test, so a file that cannot be opened comes
// back as an empty vector.
inline std::vector<uint8_t> read_ko(const std::string &name) {
    std::ifstream in(ko_path(name), std::ios::binary);
    EXPECT_TRUE(in) << ko_path(name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// File offset and size of a section of a (trusted, freshly built) object.
struct span {
    size_t offset, size;
};
inline span section_of(const std::vector<uint8_t> &b, const char *name) {
    // The headers are copied into typed locals because the byte buffer promises no alignment for
    // ELF structures.
    Elf64_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    std::memcpy(sh.data(), b.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    // e_shstrndx picks the string table of section names; each sh_name is a byte offset into it,
    // so names compare as C strings in place.
    const char *names = reinterpret_cast<const char *>(b.data() + sh[eh.e_shstrndx].sh_offset);
    for (const Elf64_Shdr &s : sh)
        if (std::strcmp(names + s.sh_name, name) == 0) return {s.sh_offset, s.sh_size};
    ADD_FAILURE() << "no section " << name;
    return {0, 0};
}

// Offset of the "__versions" record of `symbol`.
inline size_t version_record(const std::vector<uint8_t> &b, const std::string &symbol) {
    // Records are 64 bytes with the symbol name at byte 8. A section at 0x400 of 128 bytes is
    // tried at 0x400 and 0x440. The result is the start of the record, not of the name.
    span v = section_of(b, "__versions");
    for (size_t off = v.offset; off + 64 <= v.offset + v.size; off += 64)
        if (symbol == reinterpret_cast<const char *>(b.data() + off + 8)) return off;
    ADD_FAILURE() << "no __versions record for " << symbol;
    return 0;
}

// File offset of RELA entry `index` of relocation section `rela_name`.
inline size_t rela_entry(const std::vector<uint8_t> &b, const char *rela_name, size_t index) {
    // An Elf64_Rela is 24 bytes, so index 2 lies 48 bytes into the section. An index past the end
    // is recorded as a test failure, yet the offset is still returned.
    span r = section_of(b, rela_name);
    EXPECT_LT(index * sizeof(Elf64_Rela), r.size) << rela_name;
    return r.offset + index * sizeof(Elf64_Rela);
}
// Copies the entry out, lets the callback change the copy, then writes it back. The callback never
// sees the buffer itself, so the second lookup finds the same offset as the first.
template <typename F>
void edit_rela(std::vector<uint8_t> &b, const char *rela_name, size_t index, F edit) {
    Elf64_Rela r;
    std::memcpy(&r, b.data() + rela_entry(b, rela_name, index), sizeof r);
    edit(r);
    std::memcpy(b.data() + rela_entry(b, rela_name, index), &r, sizeof r);
}
inline void add_to_addend(std::vector<uint8_t> &b, const char *rela_name, size_t index, int64_t delta) {
    edit_rela(b, rela_name, index, [&](Elf64_Rela &r) { r.r_addend += delta; });
}
// Replaces symbol and type together and leaves offset and addend alone. The symbol goes in the
// upper 32 bits, hence the widening: symbol 5 with type 2 gives 0x500000002.
inline void set_rela_info(std::vector<uint8_t> &b, const char *rela_name, size_t index, uint32_t sym, uint32_t type) {
    edit_rela(b, rela_name, index, [&](Elf64_Rela &r) { r.r_info = ELF64_R_INFO(uint64_t(sym), type); });
}
// Symbol-table index of a named symbol.
inline uint32_t symbol_index(const std::vector<uint8_t> &b, const char *name) {
    span st = section_of(b, ".symtab"), names = section_of(b, ".strtab");
    // The bound asks for a whole entry, so a partial one at the end is not read. The first symbol
    // of that name wins.
    for (size_t i = 0; (i + 1) * sizeof(Elf64_Sym) <= st.size; i++) {
        Elf64_Sym s;
        std::memcpy(&s, b.data() + st.offset + i * sizeof s, sizeof s);
        if (std::strcmp(reinterpret_cast<const char *>(b.data() + names.offset + s.st_name), name) == 0)
            return uint32_t(i);
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

// Bytes held in mappings of the kind the loader makes for a module:
// anonymous, writable and executable, below 2 GiB.
inline uint64_t module_mapping_bytes() {
    std::ifstream maps("/proc/self/maps");
    uint64_t total = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream f(line);
        std::string range, perms, offset, device, inode, path;
        f >> range >> perms >> offset >> device >> inode >> path;
        // stoull stops at the hyphen, so the whole range can be passed for the start. A line
        // beginning 40000000-40005000 would add 0x5000 bytes.
        const uint64_t start = std::stoull(range, nullptr, 16);
        const uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        // An anonymous mapping has no sixth column, which leaves path empty. The end address is
        // exclusive, so a mapping that ends exactly at 2 GiB still counts.
        if (perms == "rwxp" && inode == "0" && path.empty() && end <= 1ull << 31) total += end - start;
    }
    return total;
}

// Unloads whatever a test left loaded.
class loader_fixture : public ::testing::Test {
protected:
    void SetUp() override { set_module_dir(MODULE_DIR); }
    // Modules go first, then the kunit state and the int_pow hook. The lock counter is read last
    // so that violations during the unloading count against the test too.
    void TearDown() override {
        for (const char *m : {"dummy", "raisecheck"})
            if (find_module(m)) {
                EXPECT_EQ(unload_module(m), 0) << m;
            }
        (void)unload_kunit();
        set_int_pow(nullptr);
        EXPECT_EQ(net::counters().lock_violations, 0u);
    }
};

}  // namespace modhost::test
