// Fuzzes the module-file parsers that the loader runs before mapping a file.
#include <cstddef>
#include <cstdint>

#include "ko_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  modhost::ko_file elf(bytes);
  std::string why;
  if (!elf.parse(why)) return 0;
  for (unsigned i = 0; i < elf.count(); i++) (void)elf.name(i);
  for (size_t i = 0; i < elf.nsyms(); i++) (void)elf.sym_name(elf.sym(i));
  std::map<std::string, std::string> info;
  (void)modhost::parse_modinfo(elf, info);
  std::map<std::string, uint32_t> versions;
  (void)modhost::parse_versions(elf, versions, why);
  (void)modhost::check_relocation_tables(elf, why);
  modhost::module_tables tables;
  (void)modhost::parse_module_tables(elf, tables, why);
  return 0;
}
