# Data-movement kernels against a per-byte loop and a plain memcpy of the same bytes.
add_executable(datamove_bench ${CMAKE_CURRENT_LIST_DIR}/datamove_bench.cpp)
target_link_libraries(datamove_bench PRIVATE zq_host_kernels zq_utilities zq_bench_support Threads::Threads)
