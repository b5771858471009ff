// The module's scan and the device scan, unfaked, against this machine's own
// /sys: there is no card and no cdapci driver here, so they must find nothing,
// say nothing and change nothing. Only module loading and running make are
// guarded, so that a machine that does hold a driver file is not touched either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardedModuleCalls.h"
#include "cda/cda_interface_class.h"
#include "cda/cda_module.h"
#include "cda/cda_params.h"

namespace {

using zqtest::cda::GuardedModuleCalls;

bool guard() { return GuardedModuleCalls::install(); }
bool driverSourcesHere() { return GuardedModuleCalls::driverSourcesHere(); }

TEST(RealSysfs, FindsNoCardQuietlyAndTouchesNothing) {
  if (!guard()) GTEST_SKIP() << "this machine has a cdapci driver";
  ASSERT_EQ(mod_set_mod_path("/dev"), 0);
  slist* params = create_list(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  void* session = nullptr;
  const int rc = hw_init(params, &session);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0);
  void* list = nullptr;
  ASSERT_EQ(hw_list_devices(session, &list), 0);
  EXPECT_EQ(static_cast<slist*>(list)->count, 0u);
  EXPECT_TRUE(out.empty()) << out;
  EXPECT_TRUE(err.empty()) << err;
  if (!driverSourcesHere()) {
    EXPECT_STREQ(g_last_error, "No driver dir. Exit. /dev/pcilindrv");
    EXPECT_TRUE(GuardedModuleCalls::refused().empty());
  }
  EXPECT_EQ(hw_release(session), 0);
  release_params(params);
  GuardedModuleCalls::remove();
}

TEST(RealSysfs, TheDeviceScanCountsNothing) {
  if (!guard()) GTEST_SKIP() << "this machine has a cdapci driver";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    CDA::CDA_System scanner;
    for (int type = ZQ::DEV_TYPE_MIN; type < ZQ::DEV_TYPE_CNT; ++type) {
      EXPECT_EQ(scanner.deviceCountGet(static_cast<ZQ::DEVICE_TYPES>(type)), 0u) << type;
      EXPECT_EQ(scanner.deviceGet(static_cast<ZQ::DEVICE_TYPES>(type), 0).deviceDescGet(), "[ #0 ]");
    }
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.empty()) << out;
  EXPECT_TRUE(err.empty()) << err;
  if (!driverSourcesHere()) {
    EXPECT_EQ(GuardedModuleCalls::refused(), std::vector<std::string>{}) << "nothing loaded or built";
  }
  GuardedModuleCalls::remove();
}

}  // namespace
