# Float kernels: defined results through the operation table, fast paths
# against the scalar references bit for bit, load-time footprints.
foreach(group matrix pool_resize elementwise)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/float_${group}_test.cpp)
    zq_add_gtest(float_${group}_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/float_${group}_test.cpp
      DEPS zq_host_kernels zq_utilities
      LABELS host_kernels
      TIMEOUT 300)
  endif()
endforeach()
zq_add_gtest(float_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/float_threads_test.cpp
  DEPS zq_host_kernels zq_utilities
  LABELS host_kernels threaded)
