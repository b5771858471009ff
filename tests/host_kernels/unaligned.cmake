# Every kernel with its operands off 4-byte alignment.
zq_add_gtest(host_kernels_unaligned
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unaligned_test.cpp
  DEPS zq_host_kernels
  LABELS host_kernels)
