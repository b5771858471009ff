# The runtime agent and the plug-in functions, in process.
zq_add_gtest(kalvex_agent
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_test.cpp
  DEPS zq_runtime_agent zq_model_writer zq_test_support
  LABELS kalvex)
