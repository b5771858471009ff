# The concrete device classes over fake cards.
zq_add_gtest(lcl_variants
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/variants_test.cpp
  DEPS zq_lcl zq_firmware_stand_in zq_bootrom_stand_in zq_test_support
  LABELS lcl threaded)
# A generation-1.1 card's firmware upload through its boot ROM.
zq_add_gtest(lcl_firmware_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_load_test.cpp
  DEPS zq_lcl zq_firmware_stand_in zq_bootrom_stand_in zq_test_support
  LABELS lcl threaded)
