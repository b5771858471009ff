# SHA-256, firmware images and their upload through the boot ROM.
zq_add_gtest(lcl_sha2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/sha2_test.cpp
  DEPS zq_lcl zq_test_support LABELS lcl)
zq_add_gtest(lcl_fw_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_image_test.cpp
  DEPS zq_lcl zq_test_support LABELS lcl)
zq_add_gtest(lcl_fw_loader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_loader_test.cpp
  DEPS zq_lcl zq_bootrom_stand_in zq_test_support LABELS lcl threaded)
# Traces are written out by a forked child's exit.
zq_add_gtest(lcl_fw_trace SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_trace_test.cpp
  DEPS zq_lcl zq_bootrom_stand_in zq_test_support
  LABELS lcl no_emulation)
target_include_directories(lcl_fw_trace PRIVATE ${PROJECT_SOURCE_DIR}/tests/Utilities)
zq_add_gtest(lcl_fw_loader_card SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_loader_card_test.cpp
  DEPS zq_lcl zq_bootrom_stand_in zq_cda_stand_in zq_test_support LABELS lcl threaded)
