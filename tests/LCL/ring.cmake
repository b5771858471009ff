# The firmware message ring, its operations, the bounce buffer and descriptor
# chains, and the model cache, against the stand-in firmware of fake cards.
# Every case runs the firmware's thread beside the test's.
foreach(part ring dma cache ring_trace)
  zq_add_gtest(lcl_${part} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${part}_test.cpp
    DEPS zq_lcl zq_firmware_stand_in zq_test_support LABELS lcl threaded)
endforeach()
# The device's ring against the firmware, also as the boot ROM starts it.
zq_add_gtest(lcl_ring_device SOURCES ${CMAKE_CURRENT_LIST_DIR}/ring_device_test.cpp
  DEPS zq_lcl zq_firmware_stand_in zq_bootrom_stand_in zq_test_support LABELS lcl threaded)
# Host threads against the firmware's thread.
zq_add_gtest(lcl_ring_threads SOURCES ${CMAKE_CURRENT_LIST_DIR}/ring_threads_test.cpp
  DEPS zq_lcl zq_firmware_stand_in zq_test_support LABELS lcl threaded)
