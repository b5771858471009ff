// A claim ends with the thread that took it: a holder that ends, killed or
// not, leaves its card to the next process that asks. Needs the kernel's
// robust-mutex support, which user-mode emulation lacks.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ClaimCards.h"
#include "ClaimWorker.h"
#include "TestEnv.h"
#include "kalvex/DeviceMutexNames.h"
#include "zq_m4r/DeviceClaim.h"

namespace claimtest {
namespace {

class ClaimEnd : public ::testing::Test {
 protected:
  void TearDown() override { removeMutexes(prefix_); }
  std::unique_ptr<Worker> worker() {
    return std::make_unique<Worker>(cards_.root(), prefix_, zqtest::workDir() + "/holders");
  }

  ClaimCards cards_;  // this process lists nothing: it may go before exit
  const std::string prefix_ = uniqueMutexPrefix();
};

TEST_F(ClaimEnd, AKilledHoldersCardGoesToAFreshProcess) {
  auto holder = worker();
  ASSERT_EQ(holder->ask("claim 4 1 0"), "claimed 2");
  EXPECT_EQ(worker()->ask("claim 4 1 0"), "null") << "held, so not even listed";
  holder->kill();
  EXPECT_EQ(worker()->ask("claim 4 1 0"), "claimed 2");
}

TEST_F(ClaimEnd, ADroppedPairHoldsUntilItsHolderEnds) {
  auto waiting = worker();
  ASSERT_NE(waiting->ask("list 0").find(" 4:1:2 "), std::string::npos) << "listed while free";
  auto holder = worker();
  ASSERT_EQ(holder->ask("claim 4 1 0"), "claimed 2");
  ASSERT_EQ(holder->ask("drop"), "dropped");
  EXPECT_EQ(waiting->ask("claim 4 1 0"), "null");
  EXPECT_EQ(holder->finish(), 0);
  EXPECT_EQ(waiting->ask("claim 4 1 0"), "claimed 2");
}

}  // namespace
}  // namespace claimtest
