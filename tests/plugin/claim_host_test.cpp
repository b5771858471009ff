// A host compiled apart from the library, with nothing but the public
// headers, linked against the stand-in plug-in: it lists and claims the
// stand-in cards and ends its claims through the exported functions, under
// the device mutexes' own names.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "zq_m4r/DeviceClaim.h"

namespace {

TEST(HostClaims, ListsClaimsAndEndsItsClaim) {
  const std::vector<std::string> names = {"zq_mutex_tavi_0", "zq_mutex_tavi_1", "zq_mutex_tavi_2",
                                          "zq_mutex_bfpga_0", "zq_mutex_bfpga_1"};
  std::vector<std::string> made;  // those this test makes, and so removes
  struct stat info;
  for (const std::string& name : names)
    if (stat(("/dev/shm/" + name).c_str(), &info) != 0) made.push_back(name);

  EXPECT_EQ(zq::mutex_group.at(ZQ::TAVI_1P1), "tavi");
  EXPECT_EQ(zq::mutex_group.at(ZQ::BIG_FPGA), "bfpga");
  // Two generation-1 cards after the 1.1 card in their group.
  const std::vector<zq::shared_tavi_handle> tavi = zq::get_available_devices(ZQ::TAVI, 0);
  ASSERT_EQ(tavi.size(), 2u);
  EXPECT_EQ(tavi[1].mutex_index, 2u);
  const zq::shared_tavi_handle first = zq::get_first_available_device_noclaim(0);
  EXPECT_EQ(first.device, tavi[0].device);

  // The prototype of the 1.1 generation, the first of its group.
  zq::shared_tavi_handle prototype{nullptr, ZQ::BIG_FPGA_1P1, 0, 9};
  zq::device_claim claim = zq::claim_device(prototype, 0);
  ASSERT_NE(claim.first, nullptr);
  ASSERT_NE(claim.second, nullptr);
  EXPECT_EQ(prototype.mutex_index, 0u);
  EXPECT_FALSE(claim.second->lock(0)) << "held, by this thread too";
  zq::shared_tavi_handle again = prototype;
  EXPECT_EQ(zq::claim_device(again, 0).first, nullptr);
  claim.second->unlock();
  claim = zq::claim_device(again, 0);
  ASSERT_NE(claim.first, nullptr);
  claim.second->unlock();

  for (const std::string& name : names) EXPECT_EQ(stat(("/dev/shm/" + name).c_str(), &info), 0) << name;
  for (const std::string& name : made) shm_unlink(name.c_str());
}

}  // namespace
