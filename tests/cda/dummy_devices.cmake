# Simulated devices of "zq.json" as a type scan adds them, and their simulated
# firmware driven through the host ring; both run firmware threads.
zq_add_gtest(cda_dummy_devices SOURCES ${CMAKE_CURRENT_LIST_DIR}/dummy_devices_test.cpp
  DEPS zq_cda_stand_in zq_test_support LABELS threaded)
zq_add_gtest(cda_dummy_fw SOURCES ${CMAKE_CURRENT_LIST_DIR}/dummy_fw_test.cpp
  DEPS zq_cda_stand_in zq_test_support LABELS threaded)
