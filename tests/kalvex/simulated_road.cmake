# A model end to end on a simulated device with its simulated firmware.
zq_add_gtest(kalvex_simulated_road
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/simulated_road_test.cpp
  DEPS zq_runtime_agent zq_cda_stand_in zq_model_writer zq_test_support
  LABELS kalvex threaded)
