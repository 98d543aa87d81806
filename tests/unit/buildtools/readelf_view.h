/*
 * Runs readelf on a file and turns its printed sections, segments, symbols and relocations into
 * lookup tables for comparison with the tools' results. read() makes one pass over the text;
 * current_rela and current_symtab tell which listing a line belongs to, and starting one clears
 * the other. Section rows are accepted only while both are empty, so the parse relies on sections
 * being printed first. If readelf cannot run, the view is empty and no error is raised, so a
 * caller has to check for content.
 */
#pragma once
// An independent view of an ELF file, taken from readelf's text output
// rather than from the tools' own reader.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace readelf_view {

inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

struct section {
    uint64_t addr = 0, size = 0;
    bool alloc = false;
};
struct symbol {
    std::string ndx;  // "ABS", "UND" or a section number
};
struct reloc {
    std::string section;  // the section the relocation applies to
    uint64_t offset;
    uint64_t sym;
    std::string type;
};
struct segment {
    uint64_t offset, vaddr, paddr, filesz, memsz;
};

struct view {
    std::map<std::string, section> sections;
    std::map<uint64_t, symbol> symtab;
    std::map<std::string, uint64_t> symbol_values;
    std::vector<reloc> relocs;
    std::vector<segment> loads;
};

inline view read(const std::string& path) {
    view v;
    std::istringstream s(run("readelf -W -S -l -s -r '" + path + "' 2>/dev/null"));
    std::string line, current_rela, current_symtab;
    while (std::getline(s, line)) {
        std::istringstream ls(line);
        std::vector<std::string> t;
        for (std::string w; ls >> w;) t.push_back(w);
        if (t.empty()) continue;
        if (line.find("Relocation section '") == 0) {
            auto a = line.find('\''), b = line.find('\'', a + 1);
            // Turns ".rela.text" into ".text", the key used in the sections map.
            current_rela = line.substr(a + 1, b - a - 1).substr(5);  // drop ".rela"
            current_symtab.clear();
            continue;
        }
        if (line.find("Symbol table '") == 0) {
            current_symtab = line.substr(14, line.find('\'', 14) - 14);
            current_rela.clear();
            continue;
        }
        if (line.find("[Nr]") == std::string::npos && line.find("  [") == 0 && line.find(']') != std::string::npos &&
            t.size() > 3 && current_rela.empty() && current_symtab.empty()) {
            std::istringstream rest(line.substr(line.find(']') + 1));
            std::vector<std::string> r;
            for (std::string w; rest >> w;) r.push_back(w);
            // The unnamed null section has fewer words than this and is dropped here.
            if (r.size() >= 9) {
                section sec;
                sec.addr = std::stoull(r[2], nullptr, 16);
                sec.size = std::stoull(r[4], nullptr, 16);
                // An empty flags column leaves nine words instead of ten and shifts the later ones
                // left, so r[6] holds flags only when there are ten.
                sec.alloc = r.size() == 10 && r[6].find('A') != std::string::npos;
                v.sections[r[0]] = sec;
            }
            continue;
        }
        if (t[0] == "LOAD" && t.size() >= 6) {
            v.loads.push_back({std::stoull(t[1], nullptr, 16), std::stoull(t[2], nullptr, 16),
                               std::stoull(t[3], nullptr, 16), std::stoull(t[4], nullptr, 16),
                               std::stoull(t[5], nullptr, 16)});
            continue;
        }
        if (current_symtab == ".symtab" && t[0].back() == ':' && isdigit(static_cast<unsigned char>(t[0][0])) &&
            t.size() >= 7) {
            uint64_t num = std::stoull(t[0]);
            // The columns are number, value, size, type, binding, visibility, section index and
            // name. The name can be absent, hence the separate test for an eighth word.
            v.symtab[num] = {t[6]};
            if (t.size() >= 8) v.symbol_values[t[7]] = std::stoull(t[1], nullptr, 16);
            continue;
        }
        // Matching on the type name skips the column headings and any continuation lines.
        if (!current_rela.empty() && t.size() >= 3 && t[2].rfind("R_X86_64_", 0) == 0) {
            // The upper half of the info word is the symbol number: 0x0000000500000002 refers to
            // symbol 5.
            v.relocs.push_back(
                {current_rela, std::stoull(t[0], nullptr, 16), std::stoull(t[1], nullptr, 16) >> 32, t[2]});
        }
    }
    return v;
}

}  // namespace readelf_view
