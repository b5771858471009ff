// Host threads against the firmware's thread, on the memory both share:
// ThreadSanitizer sees the ring's words, the messages and the data of both
// sides.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "RingFixture.h"

namespace lcltest {
namespace {

using Dir = TaviRPC::Direction;
using namespace std::chrono_literals;

TEST(RingThreads, EveryOperationAgainstTheFirmware) {
  for (uint32_t caps : {kHostRingCaps, kHostRingCaps | LCL::FW_CAP_IRQ, kDeviceRingCaps}) {
    SCOPED_TRACE(caps);
    Ring r({.caps = caps});
    const bool transfers = (caps & LCL::FW_CAP_HOST_RING) != 0;
    for (uint32_t i = 0; i < 40; ++i) {
      const size_t size = 16 * (1 + (i * 37) % 4096);
      const uint64_t at = 0x100000 * (i % 8);
      if (transfers) {
        std::vector<uint8_t> data = pattern(size, i), back(size);
        r.rpc->hostTransfer(Dir::SEND, data.data(), size, kDdrBase + at, kLong);
        r.rpc->dataMove(size, at, at + 0x4000000, kLong);
        r.rpc->hostTransfer(Dir::RECV, back.data(), size, kDdrBase + at + 0x4000000, kLong);
        ASSERT_TRUE(back == data) << i;
      } else {
        r.rpc->dataMove(size, 0xFD000000, at, kLong);
      }
      if (i % 4 == 0) r.fw->script(LCL::RPC_EXEC, Reply{.delay = 200us});
      double duration = -1;
      r.rpc->processingWait(r.rpc->processingStart(0xFD000000, size), kLong, nullptr, &duration);
      EXPECT_EQ(duration, i % 4 == 0 ? 0.2 : 0.0);
    }
    EXPECT_EQ(r.impl().busySlotsGet(), 0u);
    EXPECT_EQ(r.impl().completedGet(), 0u);
  }
}

// A wait holds the device lock only in each poll: another thread posts
// between the polls and its messages are served while the EXEC runs (a few
// of them: the slots are reused in order, so the EXEC's slot comes round
// again after 15).
TEST(RingThreads, OneThreadAwaitsAnExecWhileAnotherSends) {
  Ring r;
  std::recursive_mutex deviceLock;
  constexpr int kExecs = 4;
  for (int i = 0; i < kExecs; ++i) r.fw->script(LCL::RPC_EXEC, Reply{.delay = 20ms});
  std::atomic<int> posted{0};
  std::thread sender([&] {
    std::vector<uint8_t> data = pattern(4096), back(4096);
    for (int round = 1; round <= kExecs; ++round) {
      ASSERT_TRUE(eventually([&] { return posted.load() >= round; }));
      for (int k = 0; k < 3; ++k) {
        std::lock_guard<std::recursive_mutex> lock(deviceLock);
        r.rpc->hostTransfer(Dir::SEND, data.data(), data.size(), kDdrBase, kLong);
        r.rpc->hostTransfer(Dir::RECV, back.data(), back.size(), kDdrBase, kLong);
        EXPECT_EQ(back, data);
      }
    }
  });
  for (int i = 0; i < kExecs; ++i) {
    int ticket;
    {
      std::lock_guard<std::recursive_mutex> lock(deviceLock);
      ticket = r.rpc->processingStart(0xFD000000, 0x100);
    }
    ++posted;
    double duration = -1;
    r.rpc->processingWait(ticket, kLong, &deviceLock, &duration);
    EXPECT_EQ(duration, 20.0);
  }
  sender.join();
  const std::vector<LoggedMessage> log = r.log();
  int execs = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if ((log[i].message.opcode & LCL::kRpcOpcodeMask) != LCL::RPC_EXEC) continue;
    ++execs;
    EXPECT_GT(log[i].loggedAtAnswer, i + 1) << "nothing was sent while EXEC " << i << " ran";
  }
  EXPECT_EQ(execs, kExecs);
}

// Blocks of the bounce buffer taken by another user between two chunks give
// the next chunk less than it asked for: the transfer goes on from what was
// granted, and the bytes arrive whole.
TEST(RingThreads, ATransferGoesOnFromWhatEachChunkWasGranted) {
  Ring r;
  LCL::MemoryAllocator& a = r.dma().allocatorGet();
  const size_t largest = a.largestFree();
  // Stopped and joined also when an assertion below ends the case early.
  std::jthread other([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (const LCL::MemoryRegionPtr b = a.alloc(largest - 0x10000, false)) {
        std::this_thread::sleep_for(100us);
        a.free(b);
      } else {
        std::this_thread::yield();
      }
    }
  });
  size_t shortGrants = 0;
  const size_t size = 3 * largest + 0x3000;
  for (uint32_t round = 0; round < 30 && shortGrants < 3; ++round) {
    const size_t logged = r.log().size();
    const std::vector<uint8_t> data = pattern(size, round);
    std::vector<uint8_t> copy = data, back(size);
    r.rpc->hostTransfer(Dir::SEND, copy.data(), size, kDdrBase, kLong);
    ASSERT_TRUE(r.ddr(0, size) == data) << round;
    r.rpc->hostTransfer(Dir::RECV, back.data(), size, kDdrBase, kLong);
    ASSERT_TRUE(back == data) << round;
    // Each chunk starts where the one before ended.
    const std::vector<LoggedMessage> log = r.log();
    uint64_t next = kDdrBase;
    for (size_t i = logged; i < log.size(); ++i) {
      const RpcMsg& m = log[i].message;
      if (m.devAddr == kDdrBase) next = kDdrBase;  // the RECV starts over
      EXPECT_EQ(uint64_t{m.devAddr}, next);
      next += m.len;
      if (m.len < largest && m.devAddr + m.len != kDdrBase + size) ++shortGrants;
    }
  }
  other.request_stop();
  other.join();
  RecordProperty("shortGrants", static_cast<int>(shortGrants));
  EXPECT_TRUE(a.check());
  EXPECT_EQ(a.largestFree(), largest);
}

}  // namespace
}  // namespace lcltest
