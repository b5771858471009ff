# Simulated devices through the device scan and the device classes, their
# simulated firmware answering the real message ring (firmware threads).
zq_add_gtest(lcl_simulated_device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/simulated_device_test.cpp
  DEPS zq_lcl zq_cda_stand_in zq_test_support
  LABELS lcl threaded)
