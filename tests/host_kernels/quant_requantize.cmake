zq_add_gtest(quant_requantize_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quant_requantize_test.cpp
  DEPS zq_host_kernels)
