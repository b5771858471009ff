// The device manager over the real device scan of stand-in card trees: one
// device of its type's class per card, selection by type and mask, rescans
// that close what they built and end the old scan before the new one, and
// failed scans that keep what they built.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "CardTree.h"
#include "ErrorText.h"
#include "Failure.h"
#include "LCL/AiDeviceManager.h"
#include "LCL/TaviDevicePcie_1p1.h"
#include "LCL/TaviDevicePcie_BigFpga.h"
#include "cda/cda_result.h"

namespace {

using namespace zqtest::cda;
using lcltest::Failure;
using lcltest::failureOf;
using Strings = std::vector<std::string>;

std::string descOf(const std::shared_ptr<LCL::AiDeviceIf>& d) {
  return dynamic_cast<LCL::TaviDevicePcie&>(*d).deviceDescGet();
}

Strings descs(const LCL::AiDeviceManager::DeviceList& list) {
  Strings out;
  for (const auto& d : list) out.push_back(descOf(d));
  return out;
}

TEST(DeviceManager, OneDeviceOfItsTypesClassPerCard) {
  CardTree tree;
  for (const CardPreset& p : layoutPresets()) tree.add(p);  // buses 3 to 9
  for (const CardPreset& p : decoyPresets()) tree.add(p);
  tree.loadDriver();
  LCL::AiDeviceManager manager;
  struct Row {
    ZQ::DEVICE_TYPES type;
    const std::type_info& cls;
    Strings cards;
  };
  const Row rows[] = {
      {ZQ::BIG_FPGA, typeid(LCL::TaviDevicePcie_BigFpga_1), {"BIG_FPGA[ #0, bus 5, dev 0 ]"}},
      {ZQ::TAVI, typeid(LCL::TaviDevicePcie_1), {"TAVI[ #0, bus 3, dev 0 ]", "TAVI[ #1, bus 4, dev 0 ]"}},
      {ZQ::BIG_FPGA_1P1, typeid(LCL::TaviDevicePcie_BigFpga_1p1), {"BIG_FPGA_1P1[ #0, bus 8, dev 0 ]"}},
      {ZQ::TAVI_1P1, typeid(LCL::TaviDevicePcie_1p1),
       {"TAVI_1P1[ #0, bus 6, dev 0 ]", "TAVI_1P1[ #1, bus 7, dev 0 ]"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cards[0]);
    const auto list = manager.deviceListGet(row.type);
    EXPECT_EQ(descs(list), row.cards);
    for (const auto& device : list) {
      const LCL::AiDeviceIf& object = *device;
      EXPECT_EQ(typeid(object), row.cls);
      EXPECT_EQ(device->deviceTypeGet(), row.type);
      EXPECT_EQ(device->opModeGet(), LCL::OpMode::HARDWARE);
    }
  }
  for (ZQ::DEVICE_TYPES other : {ZQ::DEV_TYPE_MIN, ZQ::SIMULATOR, ZQ::FPGA, ZQ::DEV_DUMMY, ZQ::GPU})
    EXPECT_TRUE(manager.deviceListGet(other).empty()) << other;
  // The mask counts a type's own devices: the prototype listed first takes no bit.
  EXPECT_EQ(descs(manager.deviceFindByMask(ZQ::TAVI, 0b10)), Strings{"TAVI[ #1, bus 4, dev 0 ]"});
  EXPECT_EQ(descs(manager.deviceFindByMask(ZQ::TAVI, 0b01)), Strings{"TAVI[ #0, bus 3, dev 0 ]"});
  EXPECT_TRUE(manager.deviceFindByMask(ZQ::TAVI, 0).empty());
  EXPECT_EQ(manager.deviceListGet(ZQ::TAVI), manager.deviceListGet(ZQ::TAVI)) << "scanned once";
}

// A rescan closes every device it built, also one held elsewhere, and lists
// fresh objects for the same cards. The old scan's sessions end before the
// new scan starts: the session that loaded the driver unloads it, and a new
// scan that found it still loaded would lose it right after.
TEST(DeviceManager, RescanClosesWhatItBuiltAndScansAfresh) {
  CardTree tree;
  tree.add(layoutPreset(0));
  tree.fake.putKernelModule();  // the scan loads the driver itself
  LCL::AiDeviceManager manager;
  const auto held = manager.deviceListGet(ZQ::TAVI).at(0);
  ASSERT_EQ(held->regRead(kChipIdAddressGen1), kChipIdGen1);
  ASSERT_TRUE(tree.fake.driverLoaded());

  manager.rescan();
  EXPECT_EQ(held->opModeGet(), LCL::OpMode::CLOSED);
  EXPECT_EQ(failureOf([&] { held->runtimeStatusGet(); }),
            (Failure{"TAVI[ #0, bus 3, dev 0 ]: attempt to access closed device",
                     ZQ::ZQErrorID::DEVICE_ACCESS_ERROR}));
  EXPECT_TRUE(tree.fake.driverLoaded());
  const auto fresh = manager.deviceListGet(ZQ::TAVI);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0], held);
  EXPECT_EQ(fresh[0]->regRead(kChipIdAddressGen1), kChipIdGen1);
}

// After a failed scan the list keeps the devices built before the failure
// (their cards stay open) and the next request scans again.
TEST(DeviceManager, AFailedScanKeepsWhatItBuiltAndTheNextRequestScans) {
  struct Row {
    const char* what;
    void (*script)(CardTree&);
    std::string (*message)(CardTree&);
    Strings builtBefore;  // cards whose devices were built (their nodes held open)
  };
  const Row rows[] = {
      {"a type scan fails", [](CardTree& t) { t.fake.walkResults = {0, EIO}; },
       [](CardTree&) {
         return std::string("CDA error: File operation failed. Details: Fill list devices failed. Exit(") +
                cda_last_error_location() + ")";
       },
       {}},
      // The second TAVI card: both probes open it, its device's opening is refused.
      {"a card's opening fails during construction",
       [](CardTree& t) { t.fake.nodeOpenResults[t.chip(2).address()] = {0, 0, EIO}; },
       [](CardTree& t) {
         return "CDA error: File operation failed. Details: Can't open device node " + t.fake.root() +
                "/dev/" + t.fake.nodeName(t.chip(2).address()) + ": Input/output error(" +
                cda_last_error_location() + ")";
       },
       {"BIG_FPGA", "TAVI #0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CardTree tree;
    tree.add(layoutPreset(2));  // BIG_FPGA, bus 3
    tree.add(layoutPreset(0));  // TAVI #0, bus 4
    tree.add(layoutPreset(1));  // TAVI #1, bus 5
    tree.add(layoutPreset(3));  // TAVI_1P1, bus 6
    tree.loadDriver();
    row.script(tree);
    LCL::AiDeviceManager manager;
    const Failure failure = failureOf([&] { manager.deviceListGet(ZQ::TAVI); });
    EXPECT_EQ(failure, (Failure{row.message(tree), ZQ::ZQErrorID::OPERATION_FAILED}));
    const char* names[] = {"BIG_FPGA", "TAVI #0", "TAVI #1", "TAVI_1P1"};
    Strings open;
    for (size_t i = 0; i < tree.size(); ++i) {
      const std::string node = "open " + tree.fake.root() + "/dev/" + tree.fake.nodeName(tree.chip(i).address());
      for (const std::string& held : tree.fake.heldOf(tree.chip(i).address()))
        if (held == node) open.push_back(names[i]);
    }
    EXPECT_EQ(open, row.builtBefore);

    EXPECT_EQ(descs(manager.deviceListGet(ZQ::TAVI)),
              (Strings{"TAVI[ #0, bus 4, dev 0 ]", "TAVI[ #1, bus 5, dev 0 ]"}));
    EXPECT_EQ(manager.deviceListGet(ZQ::TAVI_1P1).size(), 1u);
  }
}

}  // namespace
