// relocs: writes the relocation table of a kernel-proper ELF.
#include <cstdio>
#include <cstring>
#include <string>

#include "relocation_table.h"

namespace {

// Printed to stdout when help is requested and to stderr when the arguments are wrong.
const char usage[] = "usage: relocs KERNEL.elf TABLE.bin\n"
                     "\n"
                     "Reads KERNEL.elf, an x86-64 ELF64 executable linked with --emit-relocs, and\n"
                     "writes TABLE.bin, the relocation table that follows the stripped kernel in\n"
                     "the decoded payload. All words are little-endian u32:\n"
                     "  0, 64-bit list, 0, inverse 32-bit list, 0, 32-bit list\n"
                     "Each entry is the low 32 bits of the virtual address of a field to patch,\n"
                     "each list in ascending order:\n"
                     "  64-bit list:   R_X86_64_64 fields (add the displacement to the u64)\n"
                     "  inverse list:  R_X86_64_PC32/PLT32 fields against absolute symbols\n"
                     "                 (subtract the displacement from the u32)\n"
                     "  32-bit list:   R_X86_64_32/32S fields (add the displacement to the u32)\n"
                     "Relocations against absolute symbols in the other kinds, PC-relative ones\n"
                     "against section symbols, and those of non-allocated sections are left out.\n"
                     "Any other relocation kind in an allocated section, or a field outside\n"
                     "[image start, start of .bss], is an error (exit status 1).\n";

}  // namespace

// Runs read, collect, serialize and write in that order, and stops at the first failure with
// status 1.
int main(int argc, char** argv) {
    // Has to precede the argument count test, which would otherwise treat a lone --help as a wrong
    // call and return 2.
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::fputs(usage, stdout);
        return 0;
    }
    // Status 2 marks a wrong command line, so a calling build script can tell it from status 1, a
    // failure while processing.
    if (argc != 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    // One string serves all steps; it is read only after a step has reported failure.
    std::string error;
    auto elf = buildtools::read_elf_file(argv[1], error);  // errors name the file
    if (!elf) {
        std::fprintf(stderr, "relocs: %s\n", error.c_str());
        return 1;
    }
    // Messages from this step name a section or an address but not the input, so the path is added
    // when printing.
    auto lists = buildtools::collect_relocations(*elf, error);
    if (!lists) {
        std::fprintf(stderr, "relocs: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    // The output is first touched here, after the whole ELF has been accepted, so a refused input
    // leaves an existing table as it was.
    if (!buildtools::write_file(argv[2], buildtools::serialize_table(*lists), error)) {
        std::fprintf(stderr, "relocs: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
