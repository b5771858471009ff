# The vector units define no weak (inline or template) function: the linker
# keeps one copy of such a function for every caller, and the copy built for
# an instruction set the CPU lacks would then run in the portable code too.
add_test(NAME host_kernels_vector_units_define_no_weak_function
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM}
    "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:zq_host_kernels_objs>,|>"
    -P ${PROJECT_SOURCE_DIR}/tests/support/check_no_weak_symbols.cmake)
set_tests_properties(host_kernels_vector_units_define_no_weak_function PROPERTIES
  LABELS "all,host_kernels")
