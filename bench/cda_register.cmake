# Register and block access through the hardware-access checking layer and the
# device handle, with tracing off, against a plain load or copy of the same memory.
add_executable(cda_register_bench ${CMAKE_CURRENT_LIST_DIR}/cda_register_bench.cpp)
target_link_libraries(cda_register_bench PRIVATE zq_cda zq_bench_support Threads::Threads)
# The device handle's accesses run over a card of the stand-in platform.
if(TARGET zq_cda_stand_in)
  target_link_libraries(cda_register_bench PRIVATE zq_cda_stand_in)
  target_compile_definitions(cda_register_bench PRIVATE ZQ_BENCH_DEVICE)
endif()
