# Each kernel runs inside its own trace scope.
zq_add_gtest(kernel_trace_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_trace_test.cpp
  DEPS zq_host_kernels zq_test_support
  LABELS host_kernels)
