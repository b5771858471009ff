# The subsystem's trace groups and their registration order.
zq_add_gtest(lcl_trace_groups
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_groups_test.cpp
  DEPS zq_lcl
  LABELS lcl)
