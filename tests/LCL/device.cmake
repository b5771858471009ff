# The accelerator device over fake cards of the stand-in platform.
zq_add_gtest(lcl_device
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp
  DEPS zq_lcl zq_cda_stand_in zq_test_support
  LABELS lcl)
zq_add_gtest(lcl_device_threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_threads_test.cpp
  DEPS zq_lcl zq_cda_stand_in zq_test_support
  LABELS lcl threaded)
