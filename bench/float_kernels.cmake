# The float kernels: MATMULF32 against single-threaded OpenBLAS (sgemm, and
# sgemv at one row) and XNNPACK's f32 fully-connected operator; the other hot
# kernels against their scalar references.
find_path(ZQ_CBLAS_INCLUDE cblas.h PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE} openblas)
find_library(ZQ_OPENBLAS_LIB openblas)
find_library(ZQ_FLOAT_XNNPACK_LIB XNNPACK)
add_executable(float_kernels_bench ${CMAKE_CURRENT_LIST_DIR}/float_kernels_bench.cpp)
target_link_libraries(float_kernels_bench PRIVATE zq_host_kernels zq_utilities zq_bench_support
  Threads::Threads)
if(ZQ_CBLAS_INCLUDE AND ZQ_OPENBLAS_LIB)
  target_include_directories(float_kernels_bench PRIVATE ${ZQ_CBLAS_INCLUDE})
  target_link_libraries(float_kernels_bench PRIVATE ${ZQ_OPENBLAS_LIB})
  target_compile_definitions(float_kernels_bench PRIVATE ZQ_HAVE_OPENBLAS)
endif()
if(ZQ_FLOAT_XNNPACK_LIB AND EXISTS /usr/include/xnnpack.h)
  # Debian ships xnnpack.h without pthreadpool.h; the operator runs without a
  # thread pool, so the opaque handle type is all it needs.
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/float_bench_include)
  file(WRITE ${stub}/pthreadpool.h "#pragma once\ntypedef struct pthreadpool* pthreadpool_t;\n")
  target_include_directories(float_kernels_bench PRIVATE ${stub})
  target_link_libraries(float_kernels_bench PRIVATE ${ZQ_FLOAT_XNNPACK_LIB})
  target_compile_definitions(float_kernels_bench PRIVATE ZQ_HAVE_XNNPACK)
endif()
