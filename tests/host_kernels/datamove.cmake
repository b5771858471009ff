# Data-movement kernels and their load-time footprints.
zq_add_gtest(host_kernels_datamove
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/datamove_test.cpp
  DEPS zq_host_kernels zq_utilities zq_test_support
  LABELS host_kernels)
