# Firmware image checks beside libcrypto's one-shot digest of the same bytes,
# and parsing a cached image file beside coreutils' sha256sum of it.
add_executable(fw_image_bench ${CMAKE_CURRENT_LIST_DIR}/fw_image_bench.cpp)
target_include_directories(fw_image_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(fw_image_bench PRIVATE zq_lcl zq_bench_support Threads::Threads)
