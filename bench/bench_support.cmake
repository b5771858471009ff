# Interleaved repetitions, medians and the peak loops of the benchmark programs.
add_library(zq_bench_support STATIC ${CMAKE_CURRENT_LIST_DIR}/BenchSupport.cpp)
target_include_directories(zq_bench_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zq_bench_support PUBLIC benchmark::benchmark)
