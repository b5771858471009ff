# The 8-bit kernels through the operation table, and their load-time footprints.
zq_add_gtest(quant_kernels_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quant_kernels_test.cpp
  DEPS zq_host_kernels)
