# The plug-in functions over this machine's own /sys, unfaked.
zq_add_gtest(kalvex_this_machine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/this_machine_test.cpp
  DEPS zq_runtime_agent zq_test_support
  LABELS kalvex)
target_include_directories(kalvex_this_machine PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/cda)
