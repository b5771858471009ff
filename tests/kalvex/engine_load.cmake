# Model engine load: acceptance, bad-input refusals, layout and views; tensors.
zq_add_gtest(kalvex_engine_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_load_test.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_test_support.cpp
  DEPS zq_kalvex zq_model_writer zq_test_support
  LABELS kalvex
  TIMEOUT 300)
zq_add_gtest(kalvex_tensor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tensor_test.cpp
  DEPS zq_kalvex
  LABELS kalvex)
zq_add_gtest(kalvex_engine_trace
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_trace_test.cpp
  DEPS zq_kalvex zq_model_writer zq_test_support
  LABELS kalvex)
target_include_directories(kalvex_engine_trace PRIVATE ${PROJECT_SOURCE_DIR}/tests/Utilities)
