# The rounding mode the float-requantising kernels set belongs to the calling
# thread; kernels on different threads and arenas do not interfere.
zq_add_gtest(quant_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quant_threads_test.cpp
  DEPS zq_host_kernels
  LABELS threaded)
