# The 8-bit kernels against gemmlowp and XNNPACK's qu8 fully-connected
# operator, and against their scalar references (x86-64: gemmlowp's AVX2 kernel).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  find_library(ZQ_XNNPACK_LIB XNNPACK)
  find_path(ZQ_GEMMLOWP_INCLUDE gemmlowp/public/gemmlowp.h)
  add_executable(quant_kernels_bench ${CMAKE_CURRENT_LIST_DIR}/quant_kernels_bench.cpp)
  target_link_libraries(quant_kernels_bench PRIVATE zq_host_kernels zq_bench_support Threads::Threads)
  target_compile_options(quant_kernels_bench PRIVATE -mavx2 -mfma)
  target_compile_definitions(quant_kernels_bench PRIVATE GEMMLOWP_ENABLE_AVX2)
  if(ZQ_XNNPACK_LIB)
    # Debian ships xnnpack.h without pthreadpool.h; the operator is run without
    # a thread pool, so the opaque handle type is all it needs.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/quant_bench_include)
    file(WRITE ${stub}/pthreadpool.h "#pragma once\ntypedef struct pthreadpool* pthreadpool_t;\n")
    target_include_directories(quant_kernels_bench PRIVATE ${stub})
    target_link_libraries(quant_kernels_bench PRIVATE ${ZQ_XNNPACK_LIB})
    target_compile_definitions(quant_kernels_bench PRIVATE ZQ_HAVE_XNNPACK)
  endif()
endif()
