# The firmware ring's round trip beside a two-thread atomic ping-pong, and a
# 64 MiB host transfer beside memcpy into the same DDR, over a fake card and
# the stand-in firmware.
if(TARGET zq_firmware_stand_in)
  add_executable(lcl_ring_bench ${CMAKE_CURRENT_LIST_DIR}/ring_bench.cpp)
  target_link_libraries(lcl_ring_bench PRIVATE zq_lcl zq_firmware_stand_in benchmark::benchmark
    Threads::Threads)
endif()
