// Threads meeting on a fresh device: it initialises once, and every caller
// sees it whole.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DeviceFixture.h"

namespace {

using namespace lcltest;
using LCL::DeviceMemoryType;

TEST(DeviceThreads, FreshDeviceInitialisesOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Card card;
    FirmwareRecords fw;
    fw.capabilities = kHostRing;
    card.start(fw);
    auto d = card.device();
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        switch (t % 3) {
          case 0:
            if (d->propertiesGet().memSizes.size() != 2) wrong.fetch_add(1);
            break;
          case 1:
            if (d->memoryAllocatorGet(DeviceMemoryType::DDR).totalGet() != 1024 * MiB) wrong.fetch_add(1);
            break;
          default:
            d->runtimeStatusGet();
            d->clearActiveModel();
            break;
        }
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // One initialisation: one locked buffer, the first (the driver counts from 1).
    EXPECT_TRUE(card.block(1));
    EXPECT_FALSE(card.block(2));
  }
}

}  // namespace
