// The device mutexes under their own names, as every process of the machine
// uses them: runs alone among the tests that use these names.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ClaimCards.h"
#include "zq_m4r/DeviceClaim.h"

namespace claimtest {
namespace {

TEST(DeviceMutexNames, AreTheGroupAndTheNumber) {
  static ClaimCards* cards = new ClaimCards;  // reached by the kept lists until exit
  (void)cards;
  const std::vector<std::string> names = {"zq_mutex_tavi_0", "zq_mutex_tavi_1", "zq_mutex_tavi_2",
                                          "zq_mutex_tavi_3", "zq_mutex_bfpga_0", "zq_mutex_bfpga_1"};
  std::vector<std::string> made;  // those this test makes, and so removes
  struct stat info;
  for (const std::string& name : names)
    if (stat(("/dev/shm/" + name).c_str(), &info) != 0) made.push_back(name);

  for (const ZQ::DEVICE_TYPES type : {ZQ::TAVI_1P1, ZQ::TAVI, ZQ::BIG_FPGA})
    EXPECT_FALSE(zq::get_available_devices(type, 0).empty()) << type;
  for (const std::string& name : names) {
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_size, 48) << name;
    EXPECT_EQ(info.st_mode & 0777, 0666u) << name;
  }
  EXPECT_EQ(stat("/dev/shm/zq_mutex_bfpga_2", &info), -1);
  for (const std::string& name : made) shm_unlink(name.c_str());
}

}  // namespace
}  // namespace claimtest
