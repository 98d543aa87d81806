// Module post-processor: checks a module object's undefined symbols against
// its import list and writes the source of the records the module build adds
// (".modinfo" build entries, "__versions", the module record, the notes).
//
//   modmeta generate --name N --object O --imports F --srcversion S --output OUT
//   modmeta tables --object O --orc-header HEX --output OUT
//                          O with the site and unwinder tables added
//   modmeta verify --object O --imports F
//   modmeta symbol-map     the exports as a symbol map with version checksums
//   modmeta declarations   each export's checksummed declaration
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_object.h"
#include "export_list.h"
#include "kernel/module.h"
#include "kernel/version.h"
#include "module_tables.h"

namespace {

constexpr const char *record_symbol = "__this_module";  // defined by the generated source

bool read_imports(const std::string &path, std::vector<std::string> &out, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot open";
        return false;
    }
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        size_t e = line.find_last_not_of(" \t\r");
        std::string name = line.substr(b, e - b + 1);
        if (!kexports::find(name)) {
            error = path + ": " + name + " is not exported by the kernel or a module it knows";
            return false;
        }
        if (!seen.insert(name).second) {
            error = path + ": " + name + " listed twice";
            return false;
        }
        out.push_back(name);
    }
    if (out.empty() || out.back() != "module_layout") {
        error = path + ": the list must end with module_layout";
        return false;
    }
    return true;
}

// The object's undefined symbols must be exactly the imports (module_layout
// is a record only, never referenced).
bool check_undefined(const modmeta::elf_object &obj, const std::string &obj_path,
                     const std::vector<std::string> &imports) {
    std::set<std::string> want(imports.begin(), imports.end() - 1);
    std::set<std::string> have;
    for (const std::string &s : modmeta::undefined_symbols(obj))
        if (s != record_symbol) have.insert(s);
    bool ok = true;
    for (const std::string &s : have)
        if (!want.count(s)) {
            std::fprintf(stderr, "modmeta: %s: undefined symbol %s is not in the import list\n", obj_path.c_str(),
                         s.c_str());
            ok = false;
        }
    for (const std::string &s : want)
        if (!have.count(s)) {
            std::fprintf(stderr, "modmeta: %s: imported symbol %s is not used by the module\n", obj_path.c_str(),
                         s.c_str());
            ok = false;
        }
    return ok;
}

// A C++ string literal holding exactly s.
std::string c_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A top-level asm statement placing text in a section.
std::string asm_block(const std::string &text) { return "asm(" + c_string(text) + ");\n"; }

// The string as an assembler string operand.
std::string asm_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool valid_srcversion(const std::string &s) {
    return s.size() == 23 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
           });
}

std::string generate(const std::string &name, const modmeta::elf_object &obj, const std::vector<std::string> &imports,
                     const std::string &srcversion) {
    std::vector<std::string> depends;
    for (const std::string &s : imports) {
        std::string owner = kexports::find(s)->owner;
        if (owner != "kernel" && std::find(depends.begin(), depends.end(), owner) == depends.end())
            depends.push_back(owner);
    }
    std::string depends_text;
    for (const std::string &d : depends) depends_text += (depends_text.empty() ? "" : ",") + d;

    const std::vector<std::pair<std::string, std::string>> info = {
        {"wexoversion", KERNEL_SOURCE_FAMILY},
        {"srcversion", srcversion},
        {"depends", depends_text},
        {"intree", "Y"},
        {"name", name},
        {"retpoline", "Y"},
        {"vermagic", VERMAGIC_STRING},
    };
    const bool has_init = modmeta::defines(obj, "init_module");
    const bool has_exit = modmeta::defines(obj, "cleanup_module");

    std::ostringstream o;
    o << "// Generated by modmeta for " << name << ": do not edit.\n"
      << "#include \"kernel/module.h\"\n"
      << "#pragma GCC diagnostic ignored \"-Wmissing-field-initializers\"\n\n";
    for (const auto &[key, value] : info)
        o << asm_block(".pushsection .modinfo,\"a\"\n.asciz " + asm_string(key + "=" + value) + "\n.popsection");
    o << "\nstruct modversion_info {\n  u64 crc;\n  char name[56];\n};\n"
      << "static_assert(sizeof(modversion_info) == 64);\n"
      << "__attribute__((section(\"__versions\"), used, aligned(8)))\n"
      << "static const modversion_info versions[] = {\n";
    for (const std::string &s : imports) {
        uint32_t crc = 0;
        kexports::checksum(s, crc);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", crc);
        o << "    {" << hex << ", " << c_string(s) << "},\n";
    }
    o << "};\n\n";

    if (has_init) o << "extern \"C\" int init_module(void);\n";
    if (has_exit) o << "extern \"C\" void cleanup_module(void);\n";
    o << "extern \"C\" {\n__attribute__((section(\".gnu.linkonce.this_module\"), aligned(64)))\n"
      << "module __this_module = {\n    .name = " << c_string(name) << ",\n";
    if (has_init) o << "    .init = init_module,\n";
    if (has_exit) o << "    .exit = cleanup_module,\n";
    o << "};\n}\n\n";

    // Two notes of owner "Movra": 0x100 with one NUL byte, 0x101 with a u32 0.
    o << "\n"
      << asm_block(".pushsection .note.Movra,\"a\",@note\n.balign 4\n"
                   ".long 6, 1, 0x100\n.asciz \"Movra\"\n.balign 4\n.byte 0\n.balign 4\n"
                   ".long 6, 4, 0x101\n.asciz \"Movra\"\n.balign 4\n.long 0\n.popsection");
    return o.str();
}

int usage();

bool parse_header(const std::string &hex, std::array<uint8_t, orc_header_size> &out) {
    if (hex.size() != 2 * out.size()) return false;
    for (size_t i = 0; i < out.size(); i++) {
        unsigned v = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
        out[i] = uint8_t(v);
    }
    return true;
}

int write_tables(std::map<std::string, std::string> &opt) {
    std::array<uint8_t, orc_header_size> header{};
    if (!opt.count("--object") || !opt.count("--output") || !parse_header(opt["--orc-header"], header)) return usage();
    std::string error;
    auto obj = modmeta::read_elf_object(opt["--object"], error);
    auto tables = obj ? modmeta::derive_tables(*obj, error) : std::nullopt;
    if (!tables ||
        !modmeta::write_with_sections(*obj, modmeta::table_sections(*obj, *tables, header), opt["--output"], error)) {
        std::fprintf(stderr, "modmeta: %s: %s\n", opt["--object"].c_str(), error.c_str());
        return 1;
    }
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: modmeta generate --name N --object O --imports F --srcversion S "
                         "--output OUT\n       modmeta tables --object O --orc-header HEX --output OUT\n"
                         "       modmeta verify --object O --imports F\n"
                         "       modmeta symbol-map | declarations\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (argc == 2 && (command == "symbol-map" || command == "declarations")) {
        for (const kexports::export_decl &e : kexports::all()) {
            uint32_t crc = 0;
            kexports::checksum(e.name, crc);
            // The map covers the "kunit" module's exports too: it is a stand-in
            // without a file of its own.
            if (command == "symbol-map")
                std::printf("0000000000000000 r __ksymtab_%s\n%016x A __crc_%s\n", e.name, crc, e.name);
            else
                std::printf("%s\t%s\n", e.name,
                            e.declaration ? e.declaration : kexports::module_layout_declaration().c_str());
        }
        return 0;
    }
    std::map<std::string, std::string> opt;
    for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    if (command == "tables") return (argc - 2) % 2 ? usage() : write_tables(opt);
    if ((argc - 2) % 2 != 0 || !opt.count("--object") || !opt.count("--imports")) return usage();

    std::string error;
    std::vector<std::string> imports;
    if (!read_imports(opt["--imports"], imports, error)) {
        std::fprintf(stderr, "modmeta: %s\n", error.c_str());
        return 1;
    }
    auto obj = modmeta::read_elf_object(opt["--object"], error);
    if (!obj) {
        std::fprintf(stderr, "modmeta: %s\n", error.c_str());
        return 1;
    }
    if (!check_undefined(*obj, opt["--object"], imports)) return 1;

    if (command == "verify") {
        if (!obj->section(".gnu.linkonce.this_module") || !obj->section("__versions") || !obj->section(".modinfo")) {
            std::fprintf(stderr, "modmeta: %s: module records missing\n", opt["--object"].c_str());
            return 1;
        }
        return 0;
    }
    if (command != "generate" || !opt.count("--name") || !opt.count("--srcversion") || !opt.count("--output"))
        return usage();
    const std::string &name = opt["--name"];
    if (name.empty() || name.size() >= module_name_len) {
        std::fprintf(stderr, "modmeta: module name must be 1 to %u bytes\n", module_name_len - 1);
        return 1;
    }
    if (!valid_srcversion(opt["--srcversion"])) {
        std::fprintf(stderr, "modmeta: srcversion must be 23 upper-case hexadecimal digits\n");
        return 1;
    }
    std::string text = generate(name, *obj, imports, opt["--srcversion"]);
    std::ofstream out(opt["--output"], std::ios::trunc);
    out << text;
    if (!out) {
        std::fprintf(stderr, "modmeta: cannot write %s\n", opt["--output"].c_str());
        return 1;
    }
    return 0;
}
