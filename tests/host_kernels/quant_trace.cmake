# Each 8-bit kernel runs inside its own trace scope.
zq_add_gtest(quant_trace_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quant_trace_test.cpp
  DEPS zq_host_kernels zq_test_support)
