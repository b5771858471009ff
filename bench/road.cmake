# Forward of the device sample on a stand-in TAVI card, with completion
# interrupts and polled, beside its host batches alone.
if(TARGET zq_stand_in_platform)
  add_executable(road_bench ${CMAKE_CURRENT_LIST_DIR}/road_bench.cpp
    ${PROJECT_SOURCE_DIR}/tools/m4r_run/SampleModel.cpp)
  target_include_directories(road_bench PRIVATE ${PROJECT_SOURCE_DIR}/tools/m4r_run)
  target_link_libraries(road_bench PRIVATE zq_runtime_agent zq_stand_in_platform zq_model_writer
    zq_bench_support Threads::Threads)
endif()
