// The device handle's 32-bit register accesses order the host memory a
// device reaches by DMA: data written before a register write is seen by the
// side that reads the register, and what that side wrote before answering in
// a register is seen after the host's read of it. Under ThreadSanitizer an
// unordered access pair is a reported race; the device's side works on the
// module's own mappings of the BAR and the DMA block, so both sides touch the
// same addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "CardSession.h"
#include "FakeChip.h"
#include "cda/dma_barrier.h"

namespace zqtest::cda {
namespace {

constexpr uint64_t kIndexWord = 0xF0001000;
constexpr uint64_t kAnswerWord = 0xF0001004;
constexpr uint32_t kRounds = 300;
constexpr size_t kPayload = 256;

// A memset of known size is expanded inline, where gcc's ThreadSanitizer
// does not see it: the size is hidden from the optimiser.
void fill(uint8_t* data, uint32_t value) {
  size_t len = kPayload;
  asm volatile("" : "+r"(len));
  memset(data, static_cast<int>(value & 0xFF), len);
}

// Spins until the word holds the value; false after 10 s.
template <typename Read>
bool await(Read read, uint32_t value) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read() != value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BarOrder, RegisterWordsOrderTheDataOfBothSides) {
  FakePcie fake;
  FakeChip chip(fake, layoutPreset(0));
  fake.loadDriver({chip.address()});
  CardSession cards;
  CDA::CDA_Device dev = cards.handle(chip);
  const CDA::CDA_Device::AllocMemDesc block = dev.memAlloc(4096);
  auto* data = static_cast<uint8_t*>(block.vaddr);
  dev.regWrite(kIndexWord, 0);
  ASSERT_EQ(dev.regRead(kIndexWord), 0u);
  // The device's side works on the module's own mappings.
  uint8_t* bar0;
  {
    auto lock = fake.dmaLock();
    ASSERT_EQ(fake.dmaAddress(chip.address(), block.paddr, kPayload), data);
    bar0 = fake.moduleBar(chip.address(), 0);
    ASSERT_NE(bar0, nullptr);
  }

  // The device's side: waits for each index, checks and rewrites the data,
  // answers with the same number.
  uint32_t badRounds = 0;
  std::atomic<bool> stalled{false};
  // Joined also when an assertion ends the case early (its waits have a deadline).
  std::jthread device([&] {
    uint8_t* index = bar0 + (kIndexWord - 0xF0000000);
    uint8_t* answer = bar0 + (kAnswerWord - 0xF0000000);
    for (uint32_t round = 1; round <= kRounds; ++round) {
      if (!await([&] { return __atomic_load_n(reinterpret_cast<uint32_t*>(index), __ATOMIC_ACQUIRE); },
                 round)) {
        stalled = true;
        return;
      }
      for (size_t i = 0; i < kPayload; ++i)
        if (data[i] != static_cast<uint8_t>(round)) ++badRounds;
      fill(data, ~round);
      __atomic_store_n(reinterpret_cast<uint32_t*>(answer), round, __ATOMIC_RELEASE);
    }
  });
  for (uint32_t round = 1; round <= kRounds && !stalled; ++round) {
    fill(data, round);
    cda_dma_wmb();
    dev.regWrite(kIndexWord, round);
    ASSERT_TRUE(await([&] { return dev.regRead(kAnswerWord); }, round)) << "round " << round;
    cda_dma_rmb();
    EXPECT_EQ(data[kPayload - 1], static_cast<uint8_t>(~round)) << "round " << round;
  }
  device.join();
  EXPECT_FALSE(stalled);
  EXPECT_EQ(badRounds, 0u);
  dev.memFree(block);
}

}  // namespace
}  // namespace zqtest::cda
