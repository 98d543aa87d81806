// The kernel proper's exports that modules import, with their symbol-version
// checksums. Host-side: used by the module post-processor and by the hosted
// loader, so that both derive the same checksum from the same declaration.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kexports {

struct export_decl {
    const char *name;
    const char *owner;        // "kernel" for the kernel proper, else the module
    const char *declaration;  // the checksum is the CRC-32 of this text
};

// Every export known to the stand-in kernel and the stand-in "kunit" module.
std::span<const export_decl> all();
const export_decl *find(std::string_view name);

// Declaration of `module_layout`: the layout of the module record.
std::string module_layout_declaration();

uint32_t crc32(std::string_view bytes);
// Checksum of an export (module_layout included); false when unknown.
bool checksum(std::string_view name, uint32_t &crc);

}  // namespace kexports
