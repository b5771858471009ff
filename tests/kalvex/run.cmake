# The batch interpreter against a recording device stand-in.
zq_add_gtest(kalvex_run
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp
  DEPS zq_kalvex zq_model_writer zq_test_support
  LABELS kalvex)
