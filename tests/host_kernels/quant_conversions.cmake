# Vector paths of SUMQ8, the conversions and the transposed convolution
# against their scalar references.
zq_add_gtest(quant_conversions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quant_conversions_test.cpp
  DEPS zq_host_kernels)
