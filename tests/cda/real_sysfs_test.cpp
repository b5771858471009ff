// The module's scan and the device scan, unfaked, against this machine's own
// /sys: there is no card and no cdapci driver here, so they must find nothing,
// say nothing and change nothing. Only module loading and running make are
// guarded, so that a machine that does hold a driver file is not touched either.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cda/cda_interface_class.h"
#include "cda/cda_module.h"
#include "cda/cda_params.h"
#include "cda/pcie_platform.h"

namespace {

std::vector<std::string> g_guarded;

int refuseLoad(int, const char*, int) {
  g_guarded.push_back("finit_module");
  errno = EPERM;
  return -1;
}
int refuseUnload(const char*, unsigned int) {
  g_guarded.push_back("delete_module");
  errno = EPERM;
  return -1;
}
int refuseSpawn(char* const[], pid_t*, int*) {
  g_guarded.push_back("spawn");
  errno = EPERM;
  return -1;
}

// Only loading, unloading and building are stood in for.
bool guard() {
  struct stat st;
  if (stat("/sys/bus/pci/drivers/cda", &st) == 0 || getenv("CDA_DEV_DIR")) return false;
  g_guarded.clear();
  pcie_sys().finit_module = refuseLoad;
  pcie_sys().delete_module = refuseUnload;
  pcie_sys().spawn = refuseSpawn;
  return true;
}

bool driverSourcesHere() {
  struct stat st;
  return stat("/dev/pcilindrv", &st) == 0;
}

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
    EXPECT_TRUE(g_guarded.empty());
  }
  EXPECT_EQ(hw_release(session), 0);
  release_params(params);
  pcie_sys() = pcie_real_sys();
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
    EXPECT_EQ(g_guarded, std::vector<std::string>{}) << "nothing loaded or built";
  }
  pcie_sys() = pcie_real_sys();
}

}  // namespace
