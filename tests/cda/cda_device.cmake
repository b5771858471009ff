# The device handle over fake cards and simulated records, its traces, the
# simulated devices' host functions, and the device scan over trees of cards.
zq_add_gtest(cda_device SOURCES ${CMAKE_CURRENT_LIST_DIR}/cda_device_test.cpp
  DEPS zq_cda_stand_in zq_test_support LABELS threaded)
zq_add_gtest(cda_hwacc_dummy SOURCES ${CMAKE_CURRENT_LIST_DIR}/hwacc_dummy_test.cpp
  DEPS zq_cda)
# Stands in for the C library's allocation functions: a program of its own.
zq_add_gtest(cda_device_noalloc SOURCES ${CMAKE_CURRENT_LIST_DIR}/cda_device_noalloc_test.cpp
  DEPS zq_cda_stand_in zq_test_support)
zq_add_gtest(cda_trace SOURCES ${CMAKE_CURRENT_LIST_DIR}/cda_trace_test.cpp
  DEPS zq_cda_stand_in zq_test_support LABELS no_emulation)
target_include_directories(cda_trace PRIVATE ${PROJECT_SOURCE_DIR}/tests/Utilities)
zq_add_gtest(cda_system SOURCES ${CMAKE_CURRENT_LIST_DIR}/cda_system_test.cpp
  DEPS zq_cda_stand_in zq_test_support LABELS threaded)
