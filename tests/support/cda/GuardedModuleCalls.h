#pragma once
// The PCIe module on this machine's own system, with only module loading,
// unloading and running make stood in for: each is recorded and refused, so
// that a test on a machine that holds a driver file touches nothing.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cda/pcie_platform.h"

namespace zqtest::cda {

class GuardedModuleCalls {
 public:
  // False (nothing guarded) on a machine with a loaded driver or CDA_DEV_DIR set.
  static bool install() {
    struct stat st;
    if (stat("/sys/bus/pci/drivers/cda", &st) == 0 || getenv("CDA_DEV_DIR")) return false;
    refused().clear();
    pcie_sys().finit_module = [](int, const char*, int) { return refuse("finit_module"); };
    pcie_sys().delete_module = [](const char*, unsigned int) { return refuse("delete_module"); };
    pcie_sys().spawn = [](char* const[], pid_t*, int*) { return refuse("spawn"); };
    return true;
  }
  static void remove() { pcie_sys() = pcie_real_sys(); }
  // The guarded calls made since install, in order.
  static std::vector<std::string>& refused() {
    static std::vector<std::string> calls;
    return calls;
  }
  static bool driverSourcesHere() {
    struct stat st;
    return stat("/dev/pcilindrv", &st) == 0;
  }

 private:
  static int refuse(const char* call) {
    refused().push_back(call);
    errno = EPERM;
    return -1;
  }
};

}  // namespace zqtest::cda
