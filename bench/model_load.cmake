# Model load (verification, checks, activation area) against reading the file alone.
add_executable(model_load_bench ${CMAKE_CURRENT_LIST_DIR}/model_load_bench.cpp)
target_link_libraries(model_load_bench PRIVATE zq_kalvex zq_model_writer benchmark::benchmark Threads::Threads)
