# Device listing and claiming across processes, on stand-in cards that the
# test's processes share: worker processes are started with posix_spawn.
set(claim_dir ${CMAKE_CURRENT_LIST_DIR}/claim)
add_library(zq_claim_cards STATIC ${claim_dir}/ClaimCards.cpp)
target_include_directories(zq_claim_cards PUBLIC ${claim_dir})
target_link_libraries(zq_claim_cards PUBLIC zq_kalvex zq_cda_stand_in)
add_executable(claim_worker ${claim_dir}/claim_worker.cpp)
target_link_libraries(claim_worker PRIVATE zq_claim_cards)

# claim_robust needs robust mutexes, which qemu-user lacks (a dead holder is never reported).
foreach(part claim claim_robust claim_names)
  set(labels kalvex)
  set(lock "")
  if(part STREQUAL "claim")
    list(APPEND labels threaded)
  elseif(part STREQUAL "claim_robust")
    list(APPEND labels no_emulation)
  elseif(part STREQUAL "claim_names")
    set(lock RESOURCE_LOCK zq_device_mutex_names)  # the machine's own names
  endif()
  zq_add_gtest(kalvex_${part} SOURCES ${claim_dir}/${part}_test.cpp
    DEPS zq_claim_cards zq_test_support LABELS ${labels} ${lock})
  add_dependencies(kalvex_${part} claim_worker)
  target_compile_definitions(kalvex_${part} PRIVATE ZQ_CLAIM_WORKER="$<TARGET_FILE:claim_worker>"
    ZQ_TEST_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
endforeach()
