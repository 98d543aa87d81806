# Compiler settings of every kind of code in the tree, each set once here.

# --- Host code: tools, tests, rados-grace --------------------------------
set(HOST_WARNINGS -Wall -Wextra -Werror)

# Unit tests and fuzz targets of host builds of boot code run under ASan and
# UBSan; link `host_sanitizers` to get them.
add_library(host_sanitizers INTERFACE)
target_compile_options(host_sanitizers INTERFACE
  -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(host_sanitizers INTERFACE -fsanitize=address,undefined)

# --- 64-bit protected-mode part of the boot image ------------------------
set(BOOT64_FLAGS
  -m64
  -ffreestanding                   # no hosted C library in the image
  -fno-exceptions -fno-rtti        # no unwinder or type info at boot
  -fno-threadsafe-statics          # single CPU, no guard calls
  -fno-stack-protector             # no canary is set up (LZ4 shim sets its own)
  -mno-red-zone                    # exception handlers run on the interrupted stack
  -mgeneral-regs-only              # no SSE/x87 state outside the LZ4 shim
  -fPIE                            # the image runs wherever it is loaded
  -fvisibility=hidden              # PC-relative references, no GOT entries
  -nostdlib
  -fno-asynchronous-unwind-tables  # no .eh_frame in the image
  -fno-common
  -O2
  -Wall -Wextra -Werror)

# Files that define memcpy/memset/memmove: keep the compiler from turning
# their loops back into calls to themselves.
set(BOOT_NOBUILTIN_FLAGS -fno-builtin -fno-tree-loop-distribute-patterns)

# A freestanding object library of the 64-bit image.
function(boot64_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${BOOT64_FLAGS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# --- 16-bit real-mode setup stage ----------------------------------------
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE GCC_INTERNAL_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
set(BOOT16_FLAGS
  -m16
  -march=i386                      # the default emits cmov, which a 486 lacks
  -Os
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-pic -fno-pie                # linked at fixed real-mode offsets
  -mgeneral-regs-only
  -fcf-protection=none             # no endbr32 before the CPU check
  -fno-stack-protector
  -fno-asynchronous-unwind-tables
  -nostdinc -nostdinc++ -isystem ${GCC_INTERNAL_INCLUDE}
  -Wall -Wextra -Werror)

function(boot16_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${BOOT16_FLAGS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# --- Host builds of boot logic (unit tests, fuzzing) ---------------------
function(boot_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${HOST_WARNINGS})
  target_link_libraries(${name} PUBLIC host_sanitizers)
endfunction()
