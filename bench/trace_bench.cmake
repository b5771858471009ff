# Trace facility cost per trace point, beside spdlog as the reference.
find_package(spdlog REQUIRED)
add_executable(trace_bench ${CMAKE_CURRENT_SOURCE_DIR}/trace_bench.cpp)
target_link_libraries(trace_bench PRIVATE zq_utilities zq_bench_support spdlog::spdlog)
