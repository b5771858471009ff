# The device-memory allocator and the transfer buffer.
zq_add_gtest(lcl_allocator
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/allocator_test.cpp
  DEPS zq_lcl zq_test_support
  LABELS lcl)
zq_add_gtest(lcl_allocator_threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/allocator_threads_test.cpp
  DEPS zq_lcl zq_test_support
  LABELS lcl threaded)
# Traces are written out by a forked child's exit.
zq_add_gtest(lcl_allocator_trace
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/allocator_trace_test.cpp
  DEPS zq_lcl zq_test_support
  LABELS lcl no_emulation)
target_include_directories(lcl_allocator_trace PRIVATE ${PROJECT_SOURCE_DIR}/tests/Utilities)
