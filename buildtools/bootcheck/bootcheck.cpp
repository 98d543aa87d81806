/*
 * Reads ELF files and objdump listings and reports what breaks rules for boot code: run-time
 * relocations, FPU or vector instructions, variables outside writable initialised data, and
 * undefined symbols that differ from a list. elf64 loads a file whole, checks its table ranges,
 * and hands out sections, segments and symbols to three of the checks; the instruction check runs
 * objdump through run and parses its text in disassemble. A check returns a result: findings hold
 * rule breaks, while error is set when an input could not be read or a tool failed, so callers
 * must look at both.
 */
#include "bootcheck.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

extern char** environ;

namespace bootcheck {
namespace {

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Names that are not mangled C++ come back unchanged, so C and assembly symbols pass through. The
// library allocates the text with malloc, hence the free.
std::string demangle(const std::string& name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d) return name;
    std::string out = d;
    std::free(d);
    return out;
}

// A 64-bit ELF file read whole, with bounds-checked views of its tables.
class elf64 {
public:
    // Checks the header, then both tables, then each section and segment range, so that the
    // accessors can later index bytes_ with what the headers say. Call it once per object, as
    // sections_ and segments_ are appended to, and do not use the object after a false return.
    bool load(const std::string& path, std::string* error) {
        path_ = path;
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail(error, "cannot open");
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
            return fail(error, "not an ELF file");
        if (bytes_[EI_CLASS] != ELFCLASS64 || bytes_[EI_DATA] != ELFDATA2LSB)
            return fail(error, "not a little-endian ELF64 file");
        std::memcpy(&eh_, bytes_.data(), sizeof eh_);
        if (eh_.e_shnum && (eh_.e_shentsize != sizeof(Elf64_Shdr) ||
                            !in_file(eh_.e_shoff, uint64_t{eh_.e_shnum} * sizeof(Elf64_Shdr))))
            return fail(error, "bad section header table");
        if (eh_.e_phnum && (eh_.e_phentsize != sizeof(Elf64_Phdr) ||
                            !in_file(eh_.e_phoff, uint64_t{eh_.e_phnum} * sizeof(Elf64_Phdr))))
            return fail(error, "bad program header table");
        for (unsigned i = 0; i < eh_.e_shnum; ++i) {
            Elf64_Shdr sh;
            std::memcpy(&sh, bytes_.data() + eh_.e_shoff + i * sizeof sh, sizeof sh);
            // SHT_NOBITS sections such as .bss occupy no file bytes, so their size may run past
            // the end of the file.
            if (sh.sh_type != SHT_NOBITS && !in_file(sh.sh_offset, sh.sh_size))
                return fail(error, "section " + std::to_string(i) + " lies outside the file");
            sections_.push_back(sh);
        }
        for (unsigned i = 0; i < eh_.e_phnum; ++i) {
            Elf64_Phdr ph;
            std::memcpy(&ph, bytes_.data() + eh_.e_phoff + i * sizeof ph, sizeof ph);
            if (!in_file(ph.p_offset, ph.p_filesz)) return fail(error, "segment lies outside the file");
            segments_.push_back(ph);
        }
        return true;
    }

    const std::vector<Elf64_Shdr>& sections() const { return sections_; }
    const std::vector<Elf64_Phdr>& segments() const { return segments_; }

    // A bad table index or offset gives an empty string. A name without a terminator is cut at the
    // end of its section instead of running on.
    std::string string_at(uint32_t table, uint64_t offset) const {
        if (table >= sections_.size() || offset >= sections_[table].sh_size) return {};
        const char* s = reinterpret_cast<const char*>(bytes_.data() + sections_[table].sh_offset + offset);
        return std::string(s, strnlen(s, sections_[table].sh_size - offset));
    }

    std::string section_name(unsigned i) const {
        if (i >= sections_.size()) return "?";
        return string_at(eh_.e_shstrndx, sections_[i].sh_name);
    }

    template <typename T>
    std::vector<T> entries(uint64_t offset, uint64_t size) const {
        // The caller passes a range that load has checked. The division drops a partial last
        // entry: 50 bytes of 24-byte records give 2.
        std::vector<T> out(size / sizeof(T));
        if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size() * sizeof(T));
        return out;
    }

    struct symbol {
        std::string name;
        Elf64_Sym sym;
    };
    std::vector<symbol> symbols() const {
        std::vector<symbol> out;
        for (const auto& sh : sections_) {
            if (sh.sh_type != SHT_SYMTAB) continue;
            auto syms = entries<Elf64_Sym>(sh.sh_offset, sh.sh_size);
            // Entry 0 is the reserved null symbol. The section's sh_link names its string table.
            for (size_t i = 1; i < syms.size(); ++i) out.push_back({string_at(sh.sh_link, syms[i].st_name), syms[i]});
        }
        return out;
    }

private:
    // Subtracts instead of adding, as offset + size could wrap. In a 100-byte file, offset 90 and
    // size 20 fail since 20 > 10.
    bool in_file(uint64_t offset, uint64_t size) const {
        return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }
    bool fail(std::string* error, const std::string& why) {
        *error = path_ + ": " + why;
        return false;
    }

    std::string path_;
    std::vector<unsigned char> bytes_;
    Elf64_Ehdr eh_{};
    std::vector<Elf64_Shdr> sections_;
    std::vector<Elf64_Phdr> segments_;
};

const char* x86_64_reloc_name(uint32_t type) {
    switch (type) {
        case R_X86_64_64: return "R_X86_64_64";
        case R_X86_64_GLOB_DAT: return "R_X86_64_GLOB_DAT";
        case R_X86_64_JUMP_SLOT: return "R_X86_64_JUMP_SLOT";
        case R_X86_64_RELATIVE: return "R_X86_64_RELATIVE";
        case R_X86_64_IRELATIVE: return "R_X86_64_IRELATIVE";
        case R_X86_64_COPY: return "R_X86_64_COPY";
    }
    return "type";
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Sorted by name for stable messages.
std::set<std::string> names_of(const std::vector<std::string>& list) { return {list.begin(), list.end()}; }

}  // namespace

// Looks at the section headers and then at the dynamic table, which the loader uses, so a file
// stripped of its section headers still gives findings. One relocation section may therefore be
// reported in both ways.
result dynamic_relocations(const std::string& path) {
    result r;
    elf64 elf;
    if (!elf.load(path, &r.error)) return r;
    for (unsigned i = 0; i < elf.sections().size(); ++i) {
        const auto& sh = elf.sections()[i];
        // Without SHF_ALLOC the entries are not part of the loaded image, and an empty section
        // asks for nothing.
        if ((sh.sh_type != SHT_RELA && sh.sh_type != SHT_REL && sh.sh_type != SHT_RELR) || !(sh.sh_flags & SHF_ALLOC) ||
            sh.sh_size == 0)
            continue;
        const std::string name = elf.section_name(i);
        if (sh.sh_type == SHT_RELA) {
            for (const auto& rel : elf.entries<Elf64_Rela>(sh.sh_offset, sh.sh_size))
                r.findings.push_back(name + ": " + x86_64_reloc_name(ELF64_R_TYPE(rel.r_info)) + " (" +
                                     std::to_string(ELF64_R_TYPE(rel.r_info)) + ") at " + hex(rel.r_offset));
        } else if (sh.sh_type == SHT_REL) {
            for (const auto& rel : elf.entries<Elf64_Rel>(sh.sh_offset, sh.sh_size))
                r.findings.push_back(name + ": " + x86_64_reloc_name(ELF64_R_TYPE(rel.r_info)) + " (" +
                                     std::to_string(ELF64_R_TYPE(rel.r_info)) + ") at " + hex(rel.r_offset));
        } else {
            r.findings.push_back(name + ": " + std::to_string(sh.sh_size) + " bytes of relative relocations");
        }
    }
    for (const auto& ph : elf.segments()) {
        if (ph.p_type != PT_DYNAMIC) continue;
        for (const auto& d : elf.entries<Elf64_Dyn>(ph.p_offset, ph.p_filesz)) {
            if (d.d_tag == DT_NULL) break;
            switch (d.d_tag) {
                case DT_RELA: r.findings.push_back("dynamic table: DT_RELA"); break;
                case DT_REL: r.findings.push_back("dynamic table: DT_REL"); break;
                case DT_RELR: r.findings.push_back("dynamic table: DT_RELR"); break;
                case DT_JMPREL: r.findings.push_back("dynamic table: DT_JMPREL"); break;
                case DT_TEXTREL: r.findings.push_back("dynamic table: DT_TEXTREL"); break;
                case DT_FLAGS:
                    if (d.d_un.d_val & DF_TEXTREL) r.findings.push_back("dynamic table: DF_TEXTREL");
                    break;
            }
        }
    }
    return r;
}

// Appends one entry per line, trimmed: a line of two blanks, foo and a carriage return gives foo.
// Blank lines and lines starting with # are skipped; a # further along stays part of the entry.
bool read_list(const std::string& path, std::vector<std::string>* entries, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot open";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const auto last = line.find_last_not_of(" \t\r");
        entries->push_back(line.substr(first, last - first + 1));
    }
    return true;
}

// Starts a program found through PATH, collects both output streams and waits for it. status is -1
// if it could not be started or was ended by a signal; argv must hold at least the program name.
run_output run(const std::vector<std::string>& argv) {
    run_output o{-1, {}, {}};
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 as 1
    // and 2 do not inherit the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return o;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return o;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end open, read would never report end of file and the loop
    // below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned == 0) {
        // Both pipes are served together: reading one to its end first could leave the child
        // blocked on the other, full one.
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&o.out, &o.err};
        int open_fds = 2;
        while (open_fds > 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // A closed pipe with no data left may report POLLHUP alone; the read then returns
                // 0 and retires it.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[65536];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, n);
                } else {
                    // poll skips negative descriptors. The pipe itself is closed at the end
                    // through out_pipe or err_pipe.
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
    } else {
        // posix_spawnp returns the error number instead of setting errno.
        o.err = argv[0] + ": " + std::strerror(spawned);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    return o;
}

// Turns objdump's listing into instructions, appended to out. A label line sets the function for
// the lines after it; anything that is neither label nor instruction is passed over.
bool disassemble(const std::string& objdump, const std::string& object, const std::vector<std::string>& extra_args,
                 std::vector<instruction>* out, std::string* error) {
    // -w keeps an instruction on one line and --no-show-raw-insn drops the byte column, so that
    // the mnemonic follows the tab as insn expects.
    std::vector<std::string> argv = {objdump, "-d", "-w", "--no-show-raw-insn"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv.push_back(object);
    const run_output o = run(argv);
    if (o.status != 0) {
        *error = object + ": objdump failed: " + o.err;
        return false;
    }
    static const std::regex label(R"(^[0-9a-f]+ <(.*)>:$)");
    static const std::regex insn(R"(^\s*([0-9a-f]+):\t(.*)$)");
    static const std::set<std::string> prefixes = {
        "rep", "repz", "repe", "repnz", "repne", "lock", "data16",  "data32", "addr32",   "addr16",
        "cs",  "ds",   "es",   "fs",    "gs",    "ss",   "notrack", "bnd",    "xacquire", "xrelease"};
    std::istringstream lines(o.out);
    std::string line, function;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, label)) {
            function = demangle(m[1]);
            continue;
        }
        if (!std::regex_match(line, m, insn)) continue;
        std::istringstream words(m[2].str());
        std::string mnemonic;
        // Steps over prefixes to reach the operation: rep stos gives stos. A line holding nothing
        // but a prefix keeps that prefix as its mnemonic.
        while (words >> mnemonic && (prefixes.count(mnemonic) || starts_with(mnemonic, "rex"))) {}
        std::string operands;
        std::getline(words, operands);
        if (auto hash = operands.find('#'); hash != std::string::npos) operands.erase(hash);
        out->push_back({object, function, std::stoull(m[1], nullptr, 16), mnemonic, operands});
    }
    return true;
}

// Reports instructions that touch x87, MMX, SSE, AVX or mask registers, found by mnemonic or by
// operand. An objdump failure ends the run with error set and the findings so far kept.
result fpu_instructions(const std::string& objdump, const std::vector<std::string>& objects) {
    result r;
    // x87 mnemonics all begin with 'f'; these are the other state-touching
    // ones without a vector register operand.
    static const std::set<std::string> other_mnemonics = {"emms",     "ldmxcsr",  "stmxcsr",
                                                          "vldmxcsr", "vstmxcsr", "femms"};
    // Registers carry a % in this syntax, so a symbol called xmm0 does not match.
    static const std::regex fpu_register(R"(%([xyz]mm[0-9]+|mm[0-7]|st\b|st\([0-7]\)|k[0-7]\b))");
    for (const auto& object : objects) {
        std::vector<instruction> code;
        if (!disassemble(objdump, object, {}, &code, &r.error)) return r;
        for (const auto& i : code) {
            if (!i.mnemonic.empty() && (i.mnemonic[0] == 'f' || other_mnemonics.count(i.mnemonic) ||
                                        std::regex_search(i.operands, fpu_register)))
                r.findings.push_back(object + ": " + i.function + " at " + hex(i.address) + ": " + i.mnemonic + " " +
                                     i.operands);
        }
    }
    return r;
}

// A wanted name may be given mangled or readable. A listed variable must sit in a writable .data*
// section with file contents, or it is reported.
result init_data_placement(const std::vector<std::string>& symbols, const std::vector<std::string>& objects) {
    result r;
    const auto wanted = names_of(symbols);
    for (const auto& object : objects) {
        elf64 elf;
        if (!elf.load(object, &r.error)) return r;
        for (const auto& s : elf.symbols()) {
            if (s.name.empty() || s.sym.st_shndx == SHN_UNDEF) continue;
            const std::string readable = demangle(s.name);
            if (!wanted.count(s.name) && !wanted.count(readable)) continue;
            const std::string where = object + ": " + readable;
            // Tested before the range check because SHN_COMMON is a reserved index, not a section
            // number, and would get the vaguer message.
            if (s.sym.st_shndx == SHN_COMMON) {
                r.findings.push_back(where + " is a COMMON symbol (ends up in .bss)");
                continue;
            }
            if (s.sym.st_shndx >= elf.sections().size()) {
                r.findings.push_back(where + " is not defined in a section");
                continue;
            }
            const auto& sh = elf.sections()[s.sym.st_shndx];
            const std::string section = elf.section_name(s.sym.st_shndx);
            if (sh.sh_type == SHT_NOBITS)
                r.findings.push_back(where + " is in " + section + ", which is cleared after the head code runs");
            else if (!starts_with(section, ".data") || !(sh.sh_flags & SHF_WRITE) || sh.sh_type != SHT_PROGBITS)
                r.findings.push_back(where + " is in " + section + ", not in writable initialised data (.data*)");
        }
    }
    return r;
}

// Treats the objects as one linked whole: a name undefined in one and defined in another is no
// import. The rest must equal the allowed list in both directions, so new names and stale entries
// are both findings.
result undefined_symbols(const std::vector<std::string>& allowed, const std::vector<std::string>& objects) {
    result r;
    std::set<std::string> defined, referenced;
    for (const auto& object : objects) {
        elf64 elf;
        if (!elf.load(object, &r.error)) return r;
        for (const auto& s : elf.symbols()) {
            const unsigned bind = ELF64_ST_BIND(s.sym.st_info);
            // Local symbols cannot satisfy a reference from another object.
            if (s.name.empty() || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            (s.sym.st_shndx == SHN_UNDEF ? referenced : defined).insert(s.name);
        }
    }
    std::set<std::string> imports;  // demangled
    std::map<std::string, std::string> mangled_of;
    for (const auto& name : referenced)
        if (!defined.count(name)) {
            imports.insert(demangle(name));
            // Keeps the linker's name for the message and for lists that use mangled names.
            mangled_of[demangle(name)] = name;
        }
    const auto listed = names_of(allowed);
    for (const auto& name : imports)
        if (!listed.count(name) && !listed.count(mangled_of[name]))
            r.findings.push_back("new undefined symbol " + name + " (" + mangled_of[name] + ")");
    for (const auto& name : listed) {
        bool used = imports.count(name) != 0;
        // The set is keyed by readable names, so a mangled list entry has to be searched for among
        // the values.
        for (const auto& [readable, mangled] : mangled_of) used = used || mangled == name;
        if (!used) r.findings.push_back("listed symbol " + name + " is no longer undefined");
    }
    return r;
}

}  // namespace bootcheck
