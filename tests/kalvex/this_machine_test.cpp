// The plug-in functions over this machine's own /sys: there is no card and no
// cdapci driver here, so the accelerator rows count nothing and no status is
// given. Only module loading and running make are guarded, so that a machine
// that does hold a driver file is not touched either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuardedModuleCalls.h"
#include "zq_m4r/Plugin.h"

namespace {

using zqtest::cda::GuardedModuleCalls;

TEST(ThisMachine, NoAcceleratorIsCountedNothingIsLoadedOrBuilt) {
  if (GuardedModuleCalls::driverSourcesHere() || !GuardedModuleCalls::install())
    GTEST_SKIP() << "this machine has a cdapci driver or its sources";
  const ZQ::SupportedDeviceType* rows = getSupportedDeviceTypes();
  const int want[7] = {2, 0, 1, 0, 0, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rows[i].count, want[i]) << rows[i].device_type;
  for (const char* type : {"TAVI", "TAVI1", "BIG_FPGA", "BIG_FPGA_1P1"}) {
    char* status = getDeviceStatus(type);
    EXPECT_STREQ(status, "[]") << type;
    freeDeviceStatus(status);
  }
  EXPECT_EQ(GuardedModuleCalls::refused(), std::vector<std::string>{});
  GuardedModuleCalls::remove();
}

}  // namespace
