// Threads sharing one allocator: no byte is ever handed to two of them, and
// everything comes back.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "LCL/MemoryAllocator.h"

namespace {

using LCL::DeviceMemoryType;
using LCL::MemoryAllocator;
using LCL::MemoryRegionPtr;

// Four workers issue random alloc, realloc and free calls on one allocator while a shadow array of
// atomics records who holds each 16-byte granule. A granule changes owner by compare-exchange from
// the owner it should have, so two live regions that overlap raise the clash count.
TEST(MemoryAllocatorThreads, NoByteHandedOutTwice) {
  constexpr size_t kTotal = 0x10000;
  constexpr size_t kGranule = 16;
  constexpr int kThreads = 4;
  MemoryAllocator a(DeviceMemoryType::DDR, kTotal, {}, kGranule, 0);
  // Owner of each granule: 0 free, else the thread number.
  auto owner = std::make_unique<std::atomic<int>[]>(kTotal / kGranule);
  std::atomic<int> clashes{0};

  const auto worker = [&](int id) {
    // Seeding with the thread number makes each worker's own sequence of draws repeatable; only
    // the interleaving varies.
    std::mt19937 rng(id);
    std::vector<MemoryRegionPtr> mine;
    const auto claim = [&](const MemoryRegionPtr& r, int from, int to) {
      // The end is rounded up so a partly used granule counts: addr 0x20 with size 0x18 covers
      // granules 2 and 3.
      for (uint64_t g = r->addr / kGranule; g < (r->addr + r->size + kGranule - 1) / kGranule; ++g) {
        int expected = from;
        if (!owner[g].compare_exchange_strong(expected, to)) clashes.fetch_add(1);
      }
    };
    for (int step = 0; step < 3000; ++step) {
      if (mine.size() < 8 && rng() % 3 != 0) {
        MemoryRegionPtr r = a.alloc(16 + rng() % 0x800, false);
        if (r) {
          claim(r, 0, id);
          mine.push_back(std::move(r));
        }
      } else if (!mine.empty()) {
        const size_t k = rng() % mine.size();
        MemoryRegionPtr r = std::move(mine[k]);
        mine.erase(mine.begin() + k);
        if (rng() % 2) {
          // Ownership goes before the free. In the other order another thread could receive the
          // bytes while they still carry this id and count a false clash.
          claim(r, id, 0);
          a.free(r);
        } else {
          // Re-allocated elsewhere or shrunk in place: the old place is given up first.
          claim(r, id, 0);
          // A refused realloc drops r without a free, so the final largestFree check also demands
          // that nothing stays allocated behind it.
          if (a.realloc(r, 16 + rng() % 0x800, false)) {
            claim(r, 0, id);
            mine.push_back(std::move(r));
          }
        }
      }
    }
    for (const MemoryRegionPtr& r : mine) {
      claim(r, id, 0);
      a.free(r);
    }
  };
  std::vector<std::thread> threads;
  for (int id = 1; id <= kThreads; ++id) threads.emplace_back(worker, id);
  for (auto& t : threads) t.join();

  EXPECT_EQ(clashes.load(), 0);
  EXPECT_TRUE(a.check());
  // Equality with the total needs one unbroken block, so freed neighbours must have merged as
  // well.
  EXPECT_EQ(a.largestFree(), kTotal);
}

}  // namespace
