# The register-level command executor over the register model against the
# same operations called directly, a bounded poll against plain register
# reads, and XDMA block transfers against pread/pwrite on the same file.
if(TARGET zq_devif_stand_in)
  add_executable(devif_bench ${CMAKE_CURRENT_LIST_DIR}/devif_bench.cpp)
  target_link_libraries(devif_bench PRIVATE zq_devif_stand_in zq_bench_support Threads::Threads)
endif()
