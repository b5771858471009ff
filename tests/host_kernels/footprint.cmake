# Every operation's load-time footprint against its kernel, hostile fields included.
zq_add_gtest(host_kernels_footprint
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/footprint_test.cpp
  DEPS zq_host_kernels
  LABELS host_kernels)
