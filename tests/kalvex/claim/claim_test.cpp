// Listing and claiming the stand-in cards from this process and from worker
// processes at once: the names every process gives the cards, what a card
// held elsewhere hides, the kept lists, and what a failure leaves held.
// Each test runs in a process of its own, so each starts unlisted.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClaimCards.h"
#include "ClaimWorker.h"
#include "ErrorText.h"
#include "LCL/AiDeviceIf.h"
#include "TestEnv.h"
#include "kalvex/DeviceMutexNames.h"
#include "zq_m4r/DeviceClaim.h"

namespace claimtest {
namespace {

using Clock = std::chrono::steady_clock;
using zq::shared_tavi_handle;

constexpr ZQ::DEVICE_TYPES kScanOrder[] = {ZQ::TAVI_1P1, ZQ::TAVI, ZQ::BIG_FPGA_1P1, ZQ::BIG_FPGA};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "device index:mutex index" of each handle.
std::string numbers(const std::vector<shared_tavi_handle>& listed) {
  std::string out;
  for (const shared_tavi_handle& h : listed)
    out += (out.empty() ? "" : " ") + std::to_string(h.device_index) + ":" + std::to_string(h.mutex_index);
  return out;
}

class Claiming : public ::testing::Test {
 protected:
  void SetUp() override {
    cards();
    zq::mutexNamePrefixSet(prefix_);
  }
  void TearDown() override { removeMutexes(prefix_); }

  // Never destroyed: the lists this process keeps reach the cards until exit.
  static ClaimCards& cards() {
    static ClaimCards* made = new ClaimCards;
    return *made;
  }
  std::unique_ptr<Worker> worker() {
    return std::make_unique<Worker>(cards().root(), prefix_, pagePath_);
  }
  static std::string name(ZQ::DEVICE_TYPES type, uint64_t mutex_index) {
    return zq::mutexNameGet(type, mutex_index);
  }

  const std::string prefix_ = uniqueMutexPrefix();
  const std::string pagePath_ = zqtest::workDir() + "/holders";
};

// ------------------------------------------------------------ names and order

TEST_F(Claiming, EveryCardIsNamedByItsPlaceInItsGroupNewerGenerationFirst) {
  struct Listed {
    ZQ::DEVICE_TYPES type;
    std::string numbers;
  };
  const Listed expected[] = {
      {ZQ::TAVI_1P1, "0:0"}, {ZQ::TAVI, "0:1 1:2 2:3"}, {ZQ::BIG_FPGA_1P1, ""}, {ZQ::BIG_FPGA, "0:0 1:1"}};
  for (const Listed& e : expected) {
    SCOPED_TRACE(e.type);
    const std::vector<shared_tavi_handle> listed = zq::get_available_devices(e.type, 0);
    EXPECT_EQ(numbers(listed), e.numbers);
    for (const shared_tavi_handle& h : listed) {
      EXPECT_EQ(h.type, e.type);
      ASSERT_NE(h.device, nullptr);
      EXPECT_EQ(h.device->deviceTypeGet(), e.type);
      EXPECT_EQ(h.device->opModeGet(), LCL::OpMode::HARDWARE);
    }
  }
  // Listing tested each card's mutex, and let go of it.
  EXPECT_EQ(mutexesNamed(prefix_),
            (std::vector<std::string>{"zq_mutex_bfpga_0", "zq_mutex_bfpga_1", "zq_mutex_tavi_0",
                                      "zq_mutex_tavi_1", "zq_mutex_tavi_2", "zq_mutex_tavi_3"}));
  ZQ::InterprocessMutex first(name(ZQ::TAVI_1P1, 0));
  EXPECT_TRUE(first.lock(0));
  first.unlock();

  // The count starts with the generation-1 cards, although the 1.1 card holds tavi_0.
  struct Nth {
    int n;
    ZQ::DEVICE_TYPES type;
    uint64_t device_index, mutex_index;
    bool device;
  };
  const Nth nth[] = {{0, ZQ::TAVI, 0, 1, true},      {2, ZQ::TAVI, 2, 3, true},
                     {3, ZQ::TAVI_1P1, 0, 0, true},  {4, ZQ::BIG_FPGA, 0, 0, true},
                     {5, ZQ::BIG_FPGA, 1, 1, true},  {6, ZQ::TAVI, 0, 0, false},
                     {-1, ZQ::TAVI, 0, 0, false}};
  for (const Nth& e : nth) {
    SCOPED_TRACE(e.n);
    const shared_tavi_handle h = zq::get_nth_device_noclaim(e.n, 0);
    EXPECT_EQ(h.device != nullptr, e.device);
    EXPECT_EQ(h.type, e.type);
    EXPECT_EQ(h.device_index, e.device_index);
    EXPECT_EQ(h.mutex_index, e.mutex_index);
  }
  EXPECT_EQ(zq::get_first_available_device_noclaim(0).device,
            zq::get_available_devices(ZQ::TAVI, 0).front().device);
}

// A card held elsewhere while this process lists keeps its number: it hides
// itself only, and every other card is named as when nothing is held.
TEST_F(Claiming, ACardHeldElsewhereHidesNoOther) {
  auto holder = worker();
  ASSERT_EQ(holder->ask("claim 4 0 0"), "claimed 1");
  ASSERT_EQ(holder->ask("claim 3 0 0"), "claimed 0");
  struct Listed {
    ZQ::DEVICE_TYPES type;
    std::string numbers;
  };
  const Listed expected[] = {{ZQ::TAVI_1P1, "0:0"}, {ZQ::TAVI, "1:2 2:3"}, {ZQ::BIG_FPGA, "1:1"}};
  for (const Listed& e : expected)
    EXPECT_EQ(numbers(zq::get_available_devices(e.type, 0)), e.numbers) << e.type;

  // What this process claims by those numbers, the holder cannot.
  shared_tavi_handle h{nullptr, ZQ::TAVI, 2, 0};
  const zq::device_claim claim = zq::claim_device(h, 0);
  ASSERT_NE(claim.first, nullptr);
  EXPECT_EQ(holder->ask("claim 4 2 0"), "null");
  claim.second->unlock();
  EXPECT_EQ(holder->ask("claim 4 2 0"), "claimed 3");
}

TEST_F(Claiming, ListersAndClaimersAtOnceNeverShareACard) {
  // Two list and then claim for a while; two more list meanwhile, while
  // cards are held, and claim with them.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 2; ++i) {
    workers.push_back(worker());
    ASSERT_NE(workers.back()->ask("list 0"), "");
  }
  for (auto& w : workers) w->send("stress 300 0");
  for (int i = 0; i < 2; ++i) {
    workers.push_back(worker());
    workers.back()->send("stress 150 0");
  }
  int claims = 0;
  for (auto& w : workers) {
    const std::string line = w->answer(120);
    std::istringstream answer(line);
    std::string word;
    int claimed = -1, clashes = -1;
    answer >> word >> claimed >> clashes;
    EXPECT_EQ(word, "stress") << line;
    EXPECT_EQ(clashes, 0) << "a card held by two processes at once";
    claims += claimed;
  }
  EXPECT_GT(claims, 0);
  // What each listed, cards held meanwhile left out, carries the cards' own numbers.
  for (auto& w : workers) {
    std::istringstream listed(w->ask("list 0"));
    for (std::string entry; listed >> entry;) {
      int type = 0;
      unsigned long long device = 0, mutex = 0;
      ASSERT_EQ(sscanf(entry.c_str(), "%d:%llu:%llu", &type, &device, &mutex), 3) << entry;
      EXPECT_EQ(mutex, expectedMutexIndex(static_cast<ZQ::DEVICE_TYPES>(type), device)) << entry;
    }
  }
}

// ------------------------------------------------------------ the kept lists

TEST_F(Claiming, KeptListsTouchNoMutex) {
  std::vector<std::vector<shared_tavi_handle>> first;
  for (const ZQ::DEVICE_TYPES type : kScanOrder) first.push_back(zq::get_available_devices(type, 0));
  auto other = worker();
  ASSERT_EQ(other->ask("claim 4 1 0"), "claimed 2");

  // The same devices, the one claimed since included.
  for (size_t t = 0; t < std::size(kScanOrder); ++t) {
    const std::vector<shared_tavi_handle> again = zq::get_available_devices(kScanOrder[t], 0);
    ASSERT_EQ(again.size(), first[t].size());
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].device, first[t][i].device);
  }
  // Another type lists the four anew, now without the card held elsewhere,
  // and keeps an empty list for itself. (The old devices are let go first:
  // a card is opened by one device at a time.)
  first.clear();
  EXPECT_TRUE(zq::get_available_devices(ZQ::GPU, 0).empty());
  EXPECT_EQ(numbers(zq::get_available_devices(ZQ::TAVI, 0)), "0:1 2:3");

  // None of the kept lists opens a mutex again.
  removeMutexes(prefix_);
  for (const ZQ::DEVICE_TYPES type : {ZQ::TAVI_1P1, ZQ::TAVI, ZQ::BIG_FPGA_1P1, ZQ::BIG_FPGA, ZQ::GPU})
    zq::get_available_devices(type, 0);
  EXPECT_TRUE(mutexesNamed(prefix_).empty());
}

// ------------------------------------------------------------ claiming

TEST_F(Claiming, AClaimHeldElsewhereComesBackEmptyUntilItEnds) {
  shared_tavi_handle h = zq::get_available_devices(ZQ::TAVI, 0).front();
  auto holder = worker();
  ASSERT_EQ(holder->ask("claim 4 0 0"), "claimed 1");

  Clock::time_point start = Clock::now();
  zq::device_claim claim = zq::claim_device(h, 0);
  EXPECT_EQ(claim.first, nullptr);
  EXPECT_EQ(claim.second, nullptr);
  EXPECT_LT(msSince(start), 1000.0) << "no wait with timeout 0";
  start = Clock::now();
  EXPECT_EQ(zq::claim_device(h, 150).first, nullptr);
  EXPECT_GE(msSince(start), 145.0);

  ASSERT_EQ(holder->ask("unlock"), "unlocked 1");
  claim = zq::claim_device(h, 0);
  ASSERT_NE(claim.first, nullptr);
  EXPECT_EQ(claim.first, h.device) << "the listed device itself";
  EXPECT_EQ(holder->ask("claim 4 0 0"), "null");
  claim.second->unlock();
  EXPECT_EQ(holder->ask("claim 4 0 0"), "claimed 1");
}

// A handle finds its device by its device index: while a card is held
// elsewhere the list is shorter, and its positions are no device indexes.
TEST_F(Claiming, AClaimFindsItsDeviceByIndexNotByPlace) {
  auto holder = worker();
  ASSERT_EQ(holder->ask("claim 4 0 0"), "claimed 1");
  const std::vector<shared_tavi_handle> listed = zq::get_available_devices(ZQ::TAVI, 0);
  ASSERT_EQ(numbers(listed), "1:2 2:3");
  struct Case {
    ZQ::DEVICE_TYPES type;
    uint64_t device_index;
    bool claimed;
    uint64_t mutex_index;  // the handle's afterwards
  };
  const Case cases[] = {{ZQ::TAVI, 2, true, 3},   {ZQ::TAVI, 1, true, 2},
                        {ZQ::TAVI, 0, false, 77}, {ZQ::TAVI, 3, false, 77},
                        {ZQ::BIG_FPGA_1P1, 0, false, 77}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " #" + std::to_string(c.device_index));
    shared_tavi_handle h{nullptr, c.type, c.device_index, 77};
    const zq::device_claim claim = zq::claim_device(h, 0);
    ASSERT_EQ(claim.first != nullptr, c.claimed);
    EXPECT_EQ(claim.second != nullptr, c.claimed);
    EXPECT_EQ(h.mutex_index, c.mutex_index);
    EXPECT_EQ(h.device_index, c.device_index);
    if (!c.claimed) continue;
    EXPECT_EQ(claim.first, h.device);
    EXPECT_EQ(h.device, listed[c.device_index - 1].device);
    // Held: the holder cannot have it.
    EXPECT_EQ(holder->ask("claim 4 " + std::to_string(c.device_index) + " 0"), "null");
    claim.second->unlock();
  }
}

TEST_F(Claiming, ADroppedPairStillHoldsItsCard) {
  shared_tavi_handle h = zq::get_available_devices(ZQ::BIG_FPGA, 0).back();
  auto holder = worker();
  ASSERT_EQ(holder->ask("claim 3 1 0"), "claimed 1");
  ASSERT_EQ(holder->ask("drop"), "dropped");
  EXPECT_EQ(zq::claim_device(h, 0).first, nullptr);
}

// While one thread of the process waits for a card, the others find the
// process's functions busy for as long as their timeout.
TEST_F(Claiming, OneWaitingClaimKeepsTheProcessBusy) {
  shared_tavi_handle wanted = zq::get_available_devices(ZQ::TAVI, 0).back();
  shared_tavi_handle other = zq::get_available_devices(ZQ::BIG_FPGA, 0).front();
  auto holder = worker();
  ASSERT_EQ(holder->ask("claim 4 2 0"), "claimed 3");

  // A long timeout: the process's lock is taken within it as well. The claim
  // belongs to the waiting thread, so that thread ends it.
  auto waiting = std::async(std::launch::async, [&] {
    const zq::device_claim claim = zq::claim_device(wanted, 30000);
    if (claim.second) claim.second->unlock();
    return claim.first;
  });
  // Until the waiting claim holds the process's lock, a list still comes.
  // (Its listing holds the lock too, but only a moment: a list that does not
  // come within 50 ms means the waiting has begun.)
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (!zq::get_available_devices(ZQ::TAVI, 50).empty())
    ASSERT_LT(Clock::now(), deadline) << "the claim never started waiting";

  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(zq::get_available_devices(ZQ::TAVI, 100).empty());
  EXPECT_GE(msSince(start), 95.0);
  EXPECT_EQ(zq::get_nth_device_noclaim(0, 0).device, nullptr);
  EXPECT_EQ(zq::get_nth_device(4, 0).first, nullptr);
  EXPECT_EQ(zq::claim_device(other, 0).first, nullptr);

  ASSERT_EQ(holder->ask("unlock"), "unlocked 1");
  ASSERT_NE(waiting.get(), nullptr);
  EXPECT_EQ(wanted.mutex_index, 3u);
  EXPECT_EQ(zq::get_available_devices(ZQ::TAVI, 0).size(), 3u);
  const zq::device_claim fourth = zq::get_nth_device(4, 0);
  ASSERT_NE(fourth.first, nullptr);
  EXPECT_EQ(fourth.first, other.device);
  fourth.second->unlock();
}

// ------------------------------------------------------------ failures

// Bringing the 1.1 card up fails (its boot ROM shows nothing, not even its
// status block): the claim passes the error on and leaves the card and the
// process free.
TEST_F(Claiming, AClaimWhoseDeviceFailsToComeUpLeavesNothingHeld) {
  shared_tavi_handle h{nullptr, ZQ::TAVI_1P1, 0, 0};
  const std::string failure = zqtest::messageOf([&] { zq::claim_device(h, 0); });
  EXPECT_EQ(failure, "Firmware loader address is invalid");
  // Another thread, which would find both busy had this one kept them.
  std::thread([&] {
    shared_tavi_handle again{nullptr, ZQ::TAVI_1P1, 0, 0};
    EXPECT_EQ(zqtest::messageOf([&] { zq::claim_device(again, 0); }), failure);
  }).join();
  auto other = worker();
  EXPECT_EQ(other->ask("claim 12 0 0").rfind("error ", 0), 0u) << "not held elsewhere either";
}

// A device that cannot be opened fails the listing; the card's mutex it was
// testing and the process's lock are let go.
TEST_F(Claiming, AListingThatFailsLetsGoOfWhatItTested) {
  const std::string address = cards().tree.chip(1).address();  // TAVI #0
  cards().tree.fake.nodeOpenResults[address] = {0, 0, EIO};    // the scan's two probes open it
  EXPECT_NE(zqtest::messageOf([] { zq::get_available_devices(ZQ::TAVI, 0); }), "");
  std::thread([&] {
    ZQ::InterprocessMutex tested(name(ZQ::TAVI, 1));
    EXPECT_TRUE(tested.lock(0));
    tested.unlock();
    EXPECT_EQ(numbers(zq::get_available_devices(ZQ::TAVI_1P1, 0)), "0:0") << "kept from before";
  }).join();
}

}  // namespace
}  // namespace claimtest
