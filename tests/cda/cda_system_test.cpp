// The device scan over trees of stand-in cards: which cards are listed under
// which type, what it does when a type scan fails, and what it leaves open.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CardTree.h"
#include "ErrorText.h"
#include "TestEnv.h"
#include "Utilities/ErrorHandling.h"
#include "cda/cda_interface_class.h"
#include "cda/cda_module.h"

namespace zqtest::cda {
namespace {

using CDA::CDA_System;
using Strings = std::vector<std::string>;
using Listing = std::map<ZQ::DEVICE_TYPES, Strings>;

constexpr ZQ::DEVICE_TYPES kScanned[] = {ZQ::TAVI_1P1, ZQ::BIG_FPGA_1P1, ZQ::TAVI, ZQ::BIG_FPGA};

// What the scanner lists, by the descriptions of its handles; types without
// devices are left out.
Listing listing(CDA_System& scanner) {
  Listing out;
  for (ZQ::DEVICE_TYPES type : kScanned)
    for (size_t i = 0; i < scanner.deviceCountGet(type); ++i)
      out[type].push_back(scanner.deviceGet(type, i).deviceDescGet());
  return out;
}

// The latest error record's text, to tell whether a step added one.
std::string latestRecord() {
  const auto records = ZQ::ErrorHandling::get_error_collection().records();
  return records.empty() ? std::string() : records.back().message;
}

// ------------------------------------------------------------ what is listed

TEST(DeviceScan, ListsEachCardOnceUnderItsTypeAndPassesOverTheRest) {
  struct Row {
    const char* what;
    std::vector<CardPreset> cards;  // on buses 3, 4, ... in this order
    bool driverLoaded;              // beforehand, every card bound; else the scan loads it
    std::function<void(CardTree&)> script;
    Listing expected;
  };
  std::vector<CardPreset> everyRow = layoutPresets();
  std::vector<CardPreset> passedOver = decoyPresets();
  passedOver.insert(passedOver.end(), unmatchedPresets().begin(), unmatchedPresets().end());
  passedOver.push_back(layoutPreset(0));
  passedOver.push_back(layoutPreset(4));
  const Row rows[] = {
      // The row-6 prototype's chip-id register lies outside its windows.
      {"a card of every layout row", everyRow, true, nullptr,
       {{ZQ::TAVI_1P1, {"TAVI_1P1[ #0, bus 6, dev 0 ]", "TAVI_1P1[ #1, bus 7, dev 0 ]"}},
        {ZQ::BIG_FPGA_1P1, {"BIG_FPGA_1P1[ #0, bus 8, dev 0 ]"}},
        {ZQ::TAVI, {"TAVI[ #0, bus 3, dev 0 ]", "TAVI[ #1, bus 4, dev 0 ]"}},
        {ZQ::BIG_FPGA, {"BIG_FPGA[ #0, bus 5, dev 0 ]"}}}},
      {"decoys and cards of no layout among two cards", passedOver, true, nullptr,
       {{ZQ::TAVI_1P1, {"TAVI_1P1[ #0, bus 13, dev 0 ]"}},
        {ZQ::TAVI, {"TAVI[ #0, bus 12, dev 0 ]"}}}},
      {"a generation-1.1 card whose first opening is refused", {layoutPreset(4), layoutPreset(0)},
       true, [](CardTree& t) { t.fake.nodeOpenResults[t.chip(0).address()] = {EIO}; },
       {{ZQ::TAVI, {"TAVI[ #0, bus 4, dev 0 ]"}}}},
      // Loaded for the first card opened, the driver's table takes that
      // vendor's cards only: the later scans find it loaded and walk its cards.
      {"both vendors, the driver loaded by the scan",
       {layoutPreset(2), layoutPreset(0), layoutPreset(5), layoutPreset(4)}, false, nullptr,
       {{ZQ::TAVI_1P1, {"TAVI_1P1[ #0, bus 6, dev 0 ]"}}, {ZQ::TAVI, {"TAVI[ #0, bus 4, dev 0 ]"}}}},
      {"no card", {}, true, nullptr, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CardTree tree;
    for (const CardPreset& preset : row.cards) tree.add(preset);
    if (row.driverLoaded)
      tree.loadDriver();
    else
      tree.fake.putKernelModule();
    if (row.script) row.script(tree);
    const std::string before = latestRecord();
    CDA_System scanner;
    EXPECT_EQ(listing(scanner), row.expected);
    EXPECT_EQ(latestRecord(), before) << "passing a card over reports nothing";
  }
}

TEST(DeviceScan, AGenerationOneCardOpenedByTheNewerScanIsListedOnceAsTavi) {
  CardTree tree;
  tree.add(layoutPreset(0));
  tree.fake.makeDriverSources(true);
  // The driver is found below the module path the scan sets, whatever it was.
  ASSERT_EQ(mod_set_mod_path("/elsewhere"), 0);
  CDA_System scanner;
  EXPECT_EQ(listing(scanner), (Listing{{ZQ::TAVI, {"TAVI[ #0, bus 3, dev 0 ]"}}}));
  EXPECT_STREQ(_module_path, "/dev");
  EXPECT_EQ(scanner.driverPathGet(), "/dev");
  // Each session test-loads the driver; a real load is a probe's opening.
  Strings params;
  for (const auto& load : tree.fake.loads) params.push_back(load.params);
  const std::string ids = "did=0x100 vid=0x1e5c";
  EXPECT_EQ(params, (Strings{"test_probe=1", ids, "test_probe=1", "test_probe=1", ids}))
      << "the TAVI_1P1 scan opened it first";
  EXPECT_EQ(tree.fake.loads[0].file, tree.fake.driverSourceDir() + "/cdapci.ko");
}

TEST(DeviceScan, EmptyHandlesForTypesAndIndicesNotFound) {
  CardTree tree;
  tree.add(layoutPreset(0));
  tree.loadDriver();
  CDA_System scanner;
  const std::pair<ZQ::DEVICE_TYPES, unsigned long> missing[] = {
      {ZQ::TAVI, 1}, {ZQ::TAVI, ~0ul}, {ZQ::TAVI_1P1, 0}, {ZQ::GPU, 0}, {ZQ::DEV_TYPE_CNT, 0}};
  for (const auto& [type, index] : missing) {
    SCOPED_TRACE(std::to_string(type) + " #" + std::to_string(index));
    CDA::CDA_Device h = scanner.deviceGet(type, index);
    EXPECT_EQ(h.deviceDescGet(), "[ #0 ]");
    EXPECT_FALSE(h.isDummy());
    EXPECT_EQ(messageOf([&] { h.regRead(0xF2000000); }), "[ #0 ]: no device record");
  }
  EXPECT_EQ(scanner.deviceCountGet(ZQ::GPU), 0u);
}

TEST(DeviceScan, ACardWhoseOpeningFailsAfterTheScanFailsItsHandleOnce) {
  CardTree tree;
  const FakeChip& chip = tree.add(layoutPreset(0));
  tree.loadDriver();
  // The probes of the TAVI_1P1 and the TAVI scan open it; the next opening is refused.
  tree.fake.nodeOpenResults[chip.address()] = {0, 0, EIO};
  CDA_System scanner;
  ASSERT_EQ(scanner.deviceCountGet(ZQ::TAVI), 1u);
  CDA::CDA_Device h = scanner.deviceGet(ZQ::TAVI, 0);
  const std::string refused = messageOf([&] { h.regRead(kChipIdAddressGen1); });
  EXPECT_EQ(refused, std::string("CDA error: File operation failed. Details: Can't open device node ") +
                         tree.fake.root() + "/dev/" + tree.fake.nodeName(chip.address()) +
                         ": Input/output error(" + cda_last_error_location() + ")");
  EXPECT_EQ(h.regRead(kChipIdAddressGen1), kChipIdGen1);
}

// ------------------------------------------------------------ scanning once, failing

TEST(DeviceScan, ScansOnceAndAfterAFailedTypeScanScansAgain) {
  CardTree tree;
  tree.add(layoutPreset(0));
  tree.add(layoutPreset(4));
  tree.loadDriver();
  CDA_System scanner;
  // The third type scan's walk of the driver's folder is refused.
  tree.fake.walkResults = {0, 0, EIO};
  std::string failure;
  try {
    scanner.deviceCountGet(ZQ::TAVI);
    ADD_FAILURE() << "the scan did not fail";
  } catch (const ZQException& e) {
    failure = e.what();
  }
  EXPECT_EQ(errorMessage(failure),
            std::string("CDA error: File operation failed. Details: Fill list devices failed. Exit(") +
                cda_last_error_location() + ")");
  EXPECT_NE(std::string(cda_last_error_location()).find("cda/src/cda_module.cpp: "),
            std::string::npos);
  const auto records = ZQ::ErrorHandling::get_error_collection().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, failure);
  EXPECT_EQ(records.back().type, static_cast<uint32_t>(ZQ::ErrorType::CRITICAL));
  EXPECT_EQ(records.back().code, static_cast<uint32_t>(ZQ::ZQErrorID::OPERATION_FAILED));

  // Not scanned: the next request scans, and the one after it does not.
  const Listing both = {{ZQ::TAVI_1P1, {"TAVI_1P1[ #0, bus 4, dev 0 ]"}},
                        {ZQ::TAVI, {"TAVI[ #0, bus 3, dev 0 ]"}}};
  EXPECT_EQ(listing(scanner), both);
  tree.fake.walkResults = {EIO};
  EXPECT_EQ(listing(scanner), both);
  EXPECT_EQ(tree.fake.walkResults.size(), 1u) << "scanned again";
  // An explicit scan always scans.
  EXPECT_THROW(scanner.initialize(), ZQException);
  EXPECT_EQ(listing(scanner), both);
}

TEST(DeviceScan, AFailedTypeScanLeavesNothingBehind) {
  // The driver found missing, the failing session has test-loaded it and
  // holds its module file when its walk is refused. Its parameter list goes
  // too (the sanitizer stage's leak check sees it).
  CardTree tree;
  tree.add(layoutPreset(0));
  tree.fake.putKernelModule();
  tree.fake.walkResults = {EACCES};
  {
    CDA_System scanner;
    EXPECT_THROW(scanner.deviceCountGet(ZQ::TAVI), ZQException);
    EXPECT_EQ(tree.fake.openFiles(), Strings{});
  }
  EXPECT_FALSE(tree.fake.driverLoaded());
}

// ------------------------------------------------------------ simulated devices

// "zq.json" in the working folder, for one test.
struct Config {
  explicit Config(const std::string& text) { writeFile(path, text); }
  ~Config() { std::remove(path.c_str()); }
  const std::string path = workDir() + "/zq.json";
};

TEST(DeviceScan, SimulatedDevicesFollowThePciCardsOfTheirTypeOnly) {
  // The TAVI and BIG_FPGA identifiers (256:7772, 32785:4334); one entry
  // without BARs: simulated entries are listed unprobed.
  const Config config(R"({"dummy_devices": [
      {"did": 256, "vid": 7772, "bus": 9, "dev": 1, "bar0": 268435456},
      {"did": 32785, "vid": 4334, "bus": 10, "bar2": 268435456},
      {"did": 256, "vid": 7772, "bus": 11},
      {"did": 257, "vid": 7772, "bus": 12, "bar0": 268435456}]})");
  CardTree tree;
  for (int row : {0, 2, 4, 5}) tree.add(layoutPreset(row));
  tree.loadDriver();
  CDA_System scanner;
  EXPECT_EQ(listing(scanner),
            (Listing{{ZQ::TAVI_1P1, {"TAVI_1P1[ #0, bus 5, dev 0 ]"}},
                     {ZQ::BIG_FPGA_1P1, {"BIG_FPGA_1P1[ #0, bus 6, dev 0 ]"}},
                     {ZQ::TAVI,
                      {"TAVI[ #0, bus 3, dev 0 ]", "TAVI[ #1, bus 9, dev 1 ]", "TAVI[ #2, bus 11, dev 0 ]"}},
                     {ZQ::BIG_FPGA, {"BIG_FPGA[ #0, bus 4, dev 0 ]", "BIG_FPGA[ #1, bus 10, dev 0 ]"}}}));
  EXPECT_FALSE(scanner.deviceGet(ZQ::TAVI, 0).isDummy());
  EXPECT_TRUE(scanner.deviceGet(ZQ::TAVI, 1).isDummy());
  EXPECT_TRUE(scanner.deviceGet(ZQ::BIG_FPGA, 1).isDummy());
}

TEST(DeviceScan, AConfigurationTypeErrorEndsTheScanAndItsSession) {
  // The TAVI session has test-loaded the driver and listed the card when the
  // configuration fails it: its descriptors go with it.
  CardTree tree;
  tree.add(layoutPreset(0));
  tree.fake.putKernelModule();
  CDA_System scanner;
  {
    const Config config(R"({"dummy_devices": [{"did": "256", "vid": 7772}]})");
    EXPECT_THROW(scanner.deviceCountGet(ZQ::TAVI), nlohmann::json::type_error);
    EXPECT_EQ(tree.fake.openFiles(), Strings{});
    EXPECT_FALSE(tree.fake.driverLoaded());
  }
  EXPECT_EQ(listing(scanner), (Listing{{ZQ::TAVI, {"TAVI[ #0, bus 3, dev 0 ]"}}}));
}

// ------------------------------------------------------------ sessions

TEST(DeviceScan, OnlySessionsThatFoundADeviceStayOpen) {
  // Both Tavi scans list the two Tavi cards and the Xilinx scans the
  // prototype; only the generation-1 scans keep them.
  CardTree tree;
  const FakeChip& gen1 = tree.add(layoutPreset(0));
  tree.add(unmatchedPresets()[0]);
  const FakeChip& fpga = tree.add(layoutPreset(2));
  tree.loadDriver();
  CDA_System scanner;
  ASSERT_EQ(scanner.deviceCountGet(ZQ::TAVI), 1u);
  // A session holds its records' folders; the TAVI_1P1 and BIG_FPGA_1P1
  // sessions found nothing and were released at once.
  EXPECT_EQ(tree.fake.openFiles(),
            (Strings{tree.fake.deviceDir(gen1.address()), tree.fake.deviceDir(tree.chip(1).address()),
                     tree.fake.deviceDir(fpga.address())}));
  for (size_t i = 0; i < tree.size(); ++i) {
    Strings held = tree.fake.heldOf(tree.chip(i).address());
    EXPECT_EQ(held, Strings{"open " + tree.fake.deviceDir(tree.chip(i).address())})
        << "once, and closed after its probe";
  }
  scanner.releaseResources();
  EXPECT_EQ(tree.fake.openFiles(), Strings{});
}

TEST(DeviceScan, HandlesOutliveTheScannerAndNothingStaysOnceTheyAreGone) {
  struct Row {
    const char* what;
    bool driverLoaded;
  };
  for (const Row row : {Row{"driver loaded beforehand", true}, Row{"driver loaded by the scan", false}}) {
    SCOPED_TRACE(row.what);
    CardTree tree;
    tree.add(layoutPreset(0));
    tree.add(layoutPreset(3));
    tree.add(layoutPreset(4));
    if (row.driverLoaded)
      tree.loadDriver();
    else
      tree.fake.putKernelModule();
    std::vector<CDA::CDA_Device> handles;
    {
      CDA_System scanner;
      // In the device manager's order: the TAVI_1P1 session, which loaded the
      // driver, ends last, when no other session holds a card open.
      for (ZQ::DEVICE_TYPES type : {ZQ::BIG_FPGA, ZQ::TAVI, ZQ::BIG_FPGA_1P1, ZQ::TAVI_1P1})
        for (size_t i = 0; i < scanner.deviceCountGet(type); ++i)
          handles.push_back(scanner.deviceGet(type, i));
    }
    ASSERT_EQ(handles.size(), 3u);
    std::vector<uint8_t> buffer(10000);
    std::vector<CDA::CDA_Device::MapMemDesc::sg_item> sg(8);
    for (CDA::CDA_Device& h : handles) {
      SCOPED_TRACE(h.deviceDescGet());
      const bool gen11 = h.deviceDescGet().rfind("TAVI_1P1", 0) == 0;
      EXPECT_EQ(h.regRead(gen11 ? kChipIdAddressGen11 : kChipIdAddressGen1),
                gen11 ? kChipIdGen11 : kChipIdGen1);
      h.memAlloc(0x1000);  // left for closing to release
      CDA::CDA_Device::MapMemDesc map{sg.data(), sg.size() * sizeof(sg[0]), buffer.data(), 4096};
      h.memMap(map);
    }
    EXPECT_TRUE(tree.fake.driverLoaded());
    handles.clear();
    for (size_t i = 0; i < tree.size(); ++i)
      EXPECT_EQ(tree.fake.heldOf(tree.chip(i).address()), Strings{}) << tree.chip(i).address();
    EXPECT_EQ(tree.fake.openFiles(), Strings{});
    EXPECT_EQ(tree.fake.driverLoaded(), row.driverLoaded) << "unloaded by the session that loaded it";
  }
}

// ------------------------------------------------------------ one scan at a time

TEST(DeviceScan, ScansOfTwoScannersOnTwoThreadsTakeTurns) {
  CardTree tree;
  for (int row = 0; row < 6; ++row) tree.add(layoutPreset(row));
  tree.loadDriver();
  Listing expected;
  {
    CDA_System reference;
    expected = listing(reference);
  }
  ASSERT_EQ(expected.size(), 4u);
  for (int round = 0; round < 5; ++round) {
    Listing got[2];
    std::thread a([&] {
      CDA_System scanner;
      got[0] = listing(scanner);
    });
    std::thread b([&] {
      CDA_System scanner;
      got[1] = listing(scanner);
    });
    a.join();
    b.join();
    EXPECT_EQ(got[0], expected) << round;
    EXPECT_EQ(got[1], expected) << round;
  }
}

}  // namespace
}  // namespace zqtest::cda
