# claim_device plus unlock, and a claim handed between two processes, each
# beside the bare interprocess mutex doing the same, on the claiming tests'
# stand-in cards.
if(TARGET zq_claim_cards)
  add_executable(claim_bench ${CMAKE_CURRENT_LIST_DIR}/claim_bench.cpp)
  target_link_libraries(claim_bench PRIVATE zq_claim_cards zq_bench_support Threads::Threads)
endif()
