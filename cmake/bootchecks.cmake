# Checks that fail the build when boot objects break a rule of the image
# (the checker is buildtools/bootcheck):
#  - no x87/MMX/SSE/AVX instruction: the image runs without FPU state;
#  - every global listed in boot/init_data_symbols.txt sits in .data*: the
#    head code uses them before the zero-initialised data is cleared.
# The dynamic-relocation check needs a link; tests/buildchecks links the
# boot library as a PIE and runs it there.

set(BOOT_INIT_DATA_LIST ${PROJECT_SOURCE_DIR}/boot/init_data_symbols.txt)

# Runs both object checks on every object of `target` as part of `all`.
function(boot_object_checks target)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND bootcheck fpu --objdump ${CMAKE_OBJDUMP} $<TARGET_OBJECTS:${target}>
    COMMAND bootcheck init-data ${BOOT_INIT_DATA_LIST} $<TARGET_OBJECTS:${target}>
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS $<TARGET_OBJECTS:${target}> bootcheck ${BOOT_INIT_DATA_LIST}
    COMMENT "Checking boot objects of ${target}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${target}_checks ALL DEPENDS ${stamp})
endfunction()
