# The device-memory allocator's alloc plus free at growing numbers of live
# regions, beside std::multimap insert plus erase of the same pattern.
add_executable(lcl_allocator_bench ${CMAKE_CURRENT_LIST_DIR}/allocator_bench.cpp)
target_link_libraries(lcl_allocator_bench PRIVATE zq_lcl zq_bench_support Threads::Threads)
