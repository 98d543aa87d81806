// The tables that the module build derives from a module object: return,
// call and static-call sites (from the code's relocations and bytes) and the
// unwinder tables (from the compiler's call-frame information).
#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "elf_object.h"
#include "kernel/module_tables.h"

namespace modmeta {

// A place in the object: section index and offset.
struct code_place {
    unsigned section;
    uint64_t offset;
    bool operator<(const code_place &o) const { return section != o.section ? section < o.section : offset < o.offset; }
    bool operator==(const code_place &o) const = default;
};

struct static_call {
    code_place site;
    unsigned trampoline;  // symbol index of the __SCT__ trampoline
};

struct unwind_row {
    code_place ip;
    orc_entry entry;
};

struct module_tables {
    std::vector<code_place> return_sites;
    std::vector<code_place> call_sites;
    std::vector<static_call> static_calls;
    std::vector<unwind_row> unwind;  // sorted by place
};

std::optional<module_tables> derive_tables(const elf_object &obj, std::string &error);

// The sections holding the tables, each entry naming code as a relocation
// against its text section.
std::vector<added_section> table_sections(const elf_object &obj, const module_tables &t,
                                          const std::array<uint8_t, orc_header_size> &header);

}  // namespace modmeta
