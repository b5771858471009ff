# Forward of the float sample through the runtime agent against its kernels in a loop.
add_executable(forward_bench ${CMAKE_CURRENT_LIST_DIR}/forward_bench.cpp
  ${PROJECT_SOURCE_DIR}/tools/m4r_run/SampleModel.cpp)
target_include_directories(forward_bench PRIVATE ${PROJECT_SOURCE_DIR}/tools/m4r_run)
target_link_libraries(forward_bench PRIVATE zq_runtime_agent zq_model_writer zq_bench_support
  Threads::Threads)
