# A prototype without a ring running its command streams on a stand-in card,
# against the stream interpreter and the XDMA backend. Its lock checks start
# threads.
zq_add_gtest(lcl_prototype_stream
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prototype_stream_test.cpp
  DEPS zq_lcl zq_cda_stand_in zq_devif_stand_in zq_test_support
  LABELS lcl devif threaded)
target_include_directories(lcl_prototype_stream PRIVATE ${PROJECT_SOURCE_DIR}/tests/DeviceInterface)
