# The concrete device classes over fake cards.
zq_add_gtest(lcl_variants
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/variants_test.cpp
  DEPS zq_lcl zq_firmware_stand_in zq_test_support
  LABELS lcl threaded)
