// The scan, unfaked, against this machine's own /sys: there is no card and no
// cdapci driver here, so it must find nothing, say nothing and change nothing.
// Only module loading and running make are guarded, so that a machine that
// does hold a driver file is not touched either.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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

TEST(RealSysfs, FindsNoCardQuietlyAndTouchesNothing) {
  struct stat st;
  if (stat("/sys/bus/pci/drivers/cda", &st) == 0 || getenv("CDA_DEV_DIR"))
    GTEST_SKIP() << "this machine has a cdapci driver";
  pcie_sys().finit_module = refuseLoad;
  pcie_sys().delete_module = refuseUnload;
  pcie_sys().spawn = refuseSpawn;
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
  if (stat("/dev/pcilindrv", &st) != 0) {
    EXPECT_STREQ(g_last_error, "No driver dir. Exit. /dev/pcilindrv");
    EXPECT_TRUE(g_guarded.empty());
  }
  EXPECT_EQ(hw_release(session), 0);
  release_params(params);
  pcie_sys() = pcie_real_sys();
}

}  // namespace
