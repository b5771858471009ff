// The plug-in functions over this machine's own /sys: there is no card and no
// cdapci driver here, so the accelerator rows count nothing and no status is
// given. Only module loading and running make are guarded, so that a machine
// that does hold a driver file is not touched either.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cda/pcie_platform.h"
#include "zq_m4r/Plugin.h"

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

bool noDriverHere() {
  struct stat st;
  return stat("/sys/bus/pci/drivers/cda", &st) != 0 && stat("/dev/pcilindrv", &st) != 0 &&
         getenv("CDA_DEV_DIR") == nullptr;
}

TEST(ThisMachine, NoAcceleratorIsCountedNothingIsLoadedOrBuilt) {
  if (!noDriverHere()) GTEST_SKIP() << "this machine has a cdapci driver or its sources";
  pcie_sys().finit_module = refuseLoad;
  pcie_sys().delete_module = refuseUnload;
  pcie_sys().spawn = refuseSpawn;
  const ZQ::SupportedDeviceType* rows = getSupportedDeviceTypes();
  const int want[7] = {2, 0, 1, 0, 0, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rows[i].count, want[i]) << rows[i].device_type;
  for (const char* type : {"TAVI", "TAVI1", "BIG_FPGA", "BIG_FPGA_1P1"}) {
    char* status = getDeviceStatus(type);
    EXPECT_STREQ(status, "[]") << type;
    freeDeviceStatus(status);
  }
  EXPECT_EQ(g_guarded, std::vector<std::string>{});
  pcie_sys() = pcie_real_sys();
}

}  // namespace
