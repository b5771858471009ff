# The device manager over the device scan of stand-in card trees.
zq_add_gtest(lcl_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp
  DEPS zq_lcl zq_cda_stand_in zq_test_support
  LABELS lcl)
