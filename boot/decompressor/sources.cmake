# The decompressor's source lists, one per folder, for the image, the host
# libraries and the fuzzers:
#   lib/     shared helpers: strings, character classes, the formatter,
#            command-line lookup, boot_params access, the early console and
#            its port hooks, the CPU feature check
#   tables/  ACPI, UEFI configuration-table and setup_data lookups
#   mm/      memory management: heap, identity maps, paging mode,
#            load-address randomisation, unaccepted memory
#   guest/   encrypted-guest support: SEV, SEV-ES and SNP, the #VC handler,
#            TDX
#   insn/    the x86 instruction decoder that the #VC handler uses
#   .        the extraction driver, the payload unpacker, early exceptions
set(DECOMPRESSOR_DIR ${CMAKE_CURRENT_LIST_DIR})
foreach(part LIB TABLES MM GUEST INSN)
  string(TOLOWER ${part} folder)
  file(GLOB DECOMPRESSOR_${part}_SOURCES CONFIGURE_DEPENDS ${DECOMPRESSOR_DIR}/${folder}/*.cpp)
endforeach()
file(GLOB DECOMPRESSOR_CORE_SOURCES CONFIGURE_DEPENDS ${DECOMPRESSOR_DIR}/*.cpp)
file(GLOB_RECURSE DECOMPRESSOR_HEADERS CONFIGURE_DEPENDS ${DECOMPRESSOR_DIR}/*.h)
set(DECOMPRESSOR_SOURCES
  ${DECOMPRESSOR_CORE_SOURCES} ${DECOMPRESSOR_LIB_SOURCES} ${DECOMPRESSOR_TABLES_SOURCES}
  ${DECOMPRESSOR_MM_SOURCES} ${DECOMPRESSOR_GUEST_SOURCES} ${DECOMPRESSOR_INSN_SOURCES})

# Host builds (unit tests, fuzzers) leave out the TDX guest code and the SNP
# page-state changes, whose callers' tests link recording fakes of them
# (boot/CMakeLists.txt builds them as libraries of their own).
set(DECOMPRESSOR_GUEST_HOST_SOURCES ${DECOMPRESSOR_GUEST_SOURCES})
list(FILTER DECOMPRESSOR_GUEST_HOST_SOURCES EXCLUDE REGEX "/guest/(tdx|snp_psc)\\.cpp$")
set(DECOMPRESSOR_HOST_SOURCES
  ${DECOMPRESSOR_CORE_SOURCES} ${DECOMPRESSOR_LIB_SOURCES} ${DECOMPRESSOR_TABLES_SOURCES}
  ${DECOMPRESSOR_MM_SOURCES} ${DECOMPRESSOR_GUEST_HOST_SOURCES} ${DECOMPRESSOR_INSN_SOURCES})
