# Register and block access through the hardware-access checking layer, with
# tracing off, against a plain load or copy of the same memory.
add_executable(cda_register_bench ${CMAKE_CURRENT_LIST_DIR}/cda_register_bench.cpp)
target_link_libraries(cda_register_bench PRIVATE zq_cda benchmark::benchmark Threads::Threads)
