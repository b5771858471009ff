# Vector paths of the 8-bit products against their scalar references.
zq_add_gtest(quant_products_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quant_products_test.cpp
  DEPS zq_host_kernels
  TIMEOUT 300)
