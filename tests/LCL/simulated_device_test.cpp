// Simulated devices of "zq.json" as the device scan lists them and as the
// device manager's classes drive them: the handle over their host memory,
// configuration faults seen through the scan, and the simulated firmware
// answering the real message ring of a generation-1 Tavi device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ErrorText.h"
#include "FakePcie.h"
#include "Failure.h"
#include "LCL/TaviDevicePcie_Base.h"
#include "LCL/TaviDevicePcie_BigFpga.h"
#include "SimulatedDma.h"
#include "TestEnv.h"
#include "Utilities/ErrorHandling.h"
#include "cda/cda_interface_class.h"
#include "cda/cda_result.h"

namespace {

using lcltest::failureOf;
using LCL::DeviceMemoryType;
using LCL::MemoryRegion;
using ZQ::ZQErrorID;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t kContext = 0xF001FF08;
constexpr uint64_t kStatus = 0xF001FF40;
constexpr uint64_t kControl = 0xF001FF78;
constexpr uint64_t kWindowWord = 0xF0123450;  // inside every simulated window
constexpr const char* kTavi = R"({"did": 256, "vid": 7772)";
constexpr const char* kBigFpga = R"({"did": 32785, "vid": 4334)";

// The platform without cards beneath (the scan sees the configuration's
// devices only) and the scan of the "zq.json" written first.
struct Scan {
  explicit Scan(const std::string& entries) {
    zqtest::writeFile(zqtest::workDir() + "/zq.json", R"({"dummy_devices": [)" + entries + "]}");
  }
  zqtest::cda::FakePcie fake;
  CDA::CDA_System scanner;

  // The classes the device manager makes for the two simulated types.
  std::shared_ptr<LCL::TaviDevicePcie> device(ZQ::DEVICE_TYPES type, size_t i = 0) {
    if (type == ZQ::TAVI)
      return std::make_shared<LCL::TaviDevicePcie_1>(type, i, scanner.deviceGet(type, i));
    return std::make_shared<LCL::TaviDevicePcie_BigFpga_1>(type, i, scanner.deviceGet(type, i));
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

LCL::DataBuffer bufferOver(std::vector<uint8_t>& v) {
  LCL::DataBuffer b;
  b.alloc(0, std::string(), {v.size()}, UINT8, ZQ::BasicTensor::quant_params_t{}, v.data());
  return b;
}

std::string newestRecord() {
  const auto records = ZQ::ErrorHandling::get_error_collection().records();
  return records.empty() ? "" : zqtest::errorMessage(records.back().message);
}

// ------------------------------------------------------------ through the scan

TEST(SimulatedScan, EachKindAnswersFromHostMemory) {
  Scan scan(std::string(kTavi) + R"(, "bus": 1, "bar0": 67108864},)" + kTavi +
            R"(, "bus": 2, "bar0": 268435456, "rpc": {}},)" + kBigFpga +
            R"(, "bus": 3, "bar2": 268435456, "rpc": {}, "rpc_bar": 2},)" + kBigFpga +
            R"(, "bus": 4, "bar2": 268435456})");
  for (const ZQ::DEVICE_TYPES type : {ZQ::TAVI_1P1, ZQ::BIG_FPGA_1P1})
    EXPECT_EQ(scan.scanner.deviceCountGet(type), 0u) << "never simulated";
  ASSERT_EQ(scan.scanner.deviceCountGet(ZQ::TAVI), 2u);
  ASSERT_EQ(scan.scanner.deviceCountGet(ZQ::BIG_FPGA), 2u);

  struct Case {
    ZQ::DEVICE_TYPES type;
    size_t index;
    const char* description;
    uint64_t bar, size;
    bool firmware;
  };
  const Case cases[] = {
      {ZQ::TAVI, 0, "TAVI[ #0, bus 1, dev 0 ]", 0, 64 * MiB, false},
      {ZQ::TAVI, 1, "TAVI[ #1, bus 2, dev 0 ]", 0, 256 * MiB, true},
      {ZQ::BIG_FPGA, 0, "BIG_FPGA[ #0, bus 3, dev 0 ]", 2, 256 * MiB, true},
      {ZQ::BIG_FPGA, 1, "BIG_FPGA[ #1, bus 4, dev 0 ]", 2, 256 * MiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    CDA::CDA_Device h = scan.scanner.deviceGet(c.type, c.index);
    EXPECT_TRUE(h.isDummy());
    EXPECT_EQ(h.deviceDescGet(), c.description);
    const auto spaces = h.supportedAddressSpaces();
    ASSERT_EQ(spaces.size(), 1u);
    EXPECT_EQ(spaces[0].bar, c.bar);
    EXPECT_EQ(spaces[0].size, c.size);

    // Words and blocks: a block at an odd address changes its own bytes only.
    const uint64_t a = kWindowWord;
    for (uint64_t at = a; at < a + 16; at += 4) h.regWrite(at, 0x55555555);
    h.regWrite(a, 0x11223344);
    const uint8_t block[7] = {1, 2, 3, 4, 5, 6, 7};
    h.memWrite(a + 5, sizeof block, block);
    EXPECT_EQ(h.regRead(a), 0x11223344u);
    EXPECT_EQ(h.regRead(a + 4), 0x03020155u);
    EXPECT_EQ(h.regRead(a + 8), 0x07060504u);
    EXPECT_EQ(h.regRead(a + 12), 0x55555555u);
    uint8_t back[3] = {};
    h.memRead(a + 3, sizeof back, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), (std::vector<uint8_t>{0x11, 0x55, 1}));

    zqtest::cda::expectHostDma(h);

    // A firmware publishes its context and waits for work; without one there is nothing to wait for.
    EXPECT_EQ(h.regRead(kContext), c.firmware ? 0x00010001u : 0u);
    EXPECT_EQ(h.interruptWait(false, 0.0), !c.firmware);
    EXPECT_EQ(scan.device(c.type, c.index)->opModeGet(), LCL::OpMode::DUMMY);
  }
}

TEST(SimulatedScan, ConfigurationFaults) {
  struct Case {
    const char* label;
    std::string config;  // the whole file
    size_t listed;       // TAVI devices
    std::string lastError, record;  // "": not asserted, none
  };
  const std::string tavi = std::string(R"({"dummy_devices": [)") + kTavi;
  const Case cases[] = {
      {"not an array", R"({"dummy_devices": {"did": 256, "vid": 7772, "bar0": 4096}})", 0,
       "Dummy devices parsing error: global configuration file tag dummy_devices is not array", ""},
      {"no did", R"({"dummy_devices": [{"vid": 7772, "bar0": 268435456}]})", 0, "", ""},
      {"a small window", tavi + R"(, "bar0": 67108864, "rpc": {}}]})", 1, "",
       "BAR size 67108864 for dummy device is too small. Should be at least 234881024"},
      {"rpc_bar 6", tavi + R"(, "bar0": 268435456, "rpc": {}, "rpc_bar": 6}]})", 1, "",
       "BAR index 6 for dummy device is out of range. Should be 0 to 5"},
      {"rpc_bar 9", tavi + R"(, "bar0": 268435456, "rpc": {}, "rpc_bar": 9}]})", 1, "",
       "BAR index 9 for dummy device is out of range. Should be 0 to 5"},
      {"ddr_size_mb 2048", tavi + R"(, "bar0": 268435456, "rpc": {}, "ddr_size_mb": 2048}]})", 1,
       "", "DDR size 2048 MiB for dummy device is too large. Should be at most 2047"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zqtest::writeFile(zqtest::workDir() + "/zq.json", c.config);
    zqtest::cda::FakePcie fake;
    CDA::CDA_System scanner;
    const std::string recordBefore = newestRecord();
    ASSERT_EQ(scanner.deviceCountGet(ZQ::TAVI), c.listed);
    if (!c.lastError.empty()) {
      EXPECT_EQ(cda_last_error(), c.lastError);
    }
    const std::string record = newestRecord();
    EXPECT_EQ(record == recordBefore ? "" : record, c.record);
    // A refused firmware wrote nothing: no context promises a ring.
    if (c.listed) {
      EXPECT_EQ(scanner.deviceGet(ZQ::TAVI, 0).regRead(kContext), 0u);
    }
  }
}

// A type error ends the scan, and a later count scans again.
TEST(SimulatedScan, ATypeErrorFailsTheScanUntilTheFileIsMended) {
  Scan scan(R"({"did": "256", "vid": 7772, "bar0": 4096})");
  try {
    scan.scanner.deviceCountGet(ZQ::TAVI);
    ADD_FAILURE() << "no type error";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_EQ(e.id, 302);
  }
  zqtest::writeFile(zqtest::workDir() + "/zq.json",
                    std::string(R"({"dummy_devices": [)") + kTavi + R"(, "bar0": 4096}]})");
  EXPECT_EQ(scan.scanner.deviceCountGet(ZQ::TAVI), 1u);
}

// ------------------------------------------------------------ the firmware through the ring

// A generation-1 Tavi device over a simulated device with firmware.
struct SimulatedTavi {
  explicit SimulatedTavi(const std::string& extra = "")
      : scan(std::string(kTavi) + R"(, "bar0": 268435456, "rpc": {})" + extra + "}"),
        device(scan.device(ZQ::TAVI)) {}
  Scan scan;
  std::shared_ptr<LCL::TaviDevicePcie> device;
};

TEST(SimulatedFirmwareRing, PropertiesAndStatus) {
  struct Case {
    const char* extra;
    size_t ddr;
  };
  for (const Case& c : {Case{"", 47 * MiB}, Case{R"(, "ddr_size_mb": 100)", 100 * MiB}}) {
    SCOPED_TRACE(c.extra);
    SimulatedTavi sim(c.extra);
    const LCL::DeviceProperties p = sim.device->propertiesGet();
    EXPECT_EQ(p.type, ZQ::TAVI);
    EXPECT_EQ(p.fwVersion, 0x00010001u);
    EXPECT_EQ(p.fwContextAddr, kContext);
    EXPECT_EQ(p.description, "TAVI[ #0, bus 0, dev 0 ]");
    EXPECT_EQ(p.memSizes, (std::map<DeviceMemoryType, size_t>{{DeviceMemoryType::CSRAM, 0x2FFB * 1024},
                                                               {DeviceMemoryType::DDR, c.ddr}}));
    EXPECT_EQ(p.addressSpaces, (std::map<uint64_t, uint64_t>{{0, 256 * MiB}}));
    const LCL::RuntimeStatus status = sim.device->runtimeStatusGet();
    EXPECT_EQ(status.frequency_MHz, 1250.0);
    EXPECT_EQ(status.temperature_C, 37.0);
    EXPECT_TRUE(sim.device->ping());
  }
}

TEST(SimulatedFirmwareRing, TransfersBeyondTheBounceBufferAndMoves) {
  SimulatedTavi sim;
  LCL::TaviDevicePcie& d = *sim.device;
  // More than the 4 MiB bounce buffer holds, to the DDR's last byte.
  const size_t big = 5 * MiB + 5;
  const MemoryRegion end(DeviceMemoryType::DDR, 47 * MiB - big, big);
  std::vector<uint8_t> a = pattern(big, 3), back(big);
  LCL::DataBuffer out = bufferOver(a), in = bufferOver(back);
  d.dataSend(end, out, 5000.0);
  d.dataReceive(end, in, 5000.0);
  EXPECT_EQ(back, a);

  // A transfer running past the DDR fails whole: nothing lands beyond it, nor before.
  std::vector<uint8_t> past(32, 0xAB);
  LCL::DataBuffer pastOut = bufferOver(past);
  const lcltest::Failure refused =
      failureOf([&] { d.dataSend(MemoryRegion(DeviceMemoryType::DDR, 47 * MiB - 16, 32), pastOut, 5000.0); });
  EXPECT_EQ(refused.code, ZQErrorID::OPERATION_FAILED);
  EXPECT_NE(refused.message.find("failed with error ffffffff"), std::string::npos) << refused.message;
  d.dataReceive(end, in, 5000.0);
  EXPECT_EQ(back, a);

  // DDR to DDR and into CSRAM, which the window shows.
  const MemoryRegion ddr(DeviceMemoryType::DDR, 0x100, 0x1000), ddr2(DeviceMemoryType::DDR, 0x4000, 0x1000);
  const MemoryRegion csram(DeviceMemoryType::CSRAM, 0x40, 0x1000);
  std::vector<uint8_t> b = pattern(0x1000, 11), seen(0x1000);
  LCL::DataBuffer bOut = bufferOver(b), seenIn = bufferOver(seen);
  d.dataSend(ddr, bOut, 5000.0);
  d.dataMove(ddr, ddr2, 5000.0);
  d.dataMove(ddr2, csram, 5000.0);
  std::vector<uint32_t> words(0x400);
  d.regBlockRead(0xFD000040, words.data(), 0x400);
  EXPECT_EQ(memcmp(words.data(), b.data(), b.size()), 0);
  d.dataReceive(csram, seenIn, 5000.0);
  EXPECT_EQ(seen, b);
}

TEST(SimulatedFirmwareRing, ExecutionReportsItsTicksAsItsDuration) {
  SimulatedTavi sim;
  LCL::TaviDevicePcie& d = *sim.device;
  // 1500 ticks a millisecond; the firmware takes 100 ns a byte of commands.
  struct Case {
    uint32_t bytes;
    double ms;
  };
  for (const Case& c : {Case{40000, 4.0}, Case{9, 1 / 1500.0}, Case{0, 0.0}}) {
    SCOPED_TRACE(c.bytes);
    const auto start = std::chrono::steady_clock::now();
    const LCL::ProcessingResult r =
        d.processingWait(d.processingStart(MemoryRegion(DeviceMemoryType::CSRAM, 0x100, c.bytes), false),
                         5000.0);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took.count(), c.ms);
    EXPECT_EQ(r.duration, c.ms);
  }
  // Round the ring more than once, a start ahead of each wait.
  for (int i = 0; i < 20; ++i) {
    const int first = d.processingStart(MemoryRegion(DeviceMemoryType::CSRAM, 0, 160), false);
    const int second = d.processingStart(MemoryRegion(DeviceMemoryType::CSRAM, 0, 16), false);
    EXPECT_EQ(d.processingWait(second, 5000.0).duration, 2 / 1500.0);
    EXPECT_EQ(d.processingWait(first, 5000.0).duration, 24 / 1500.0);
  }
}

TEST(SimulatedFirmwareRing, BehaviourTexts) {
  const MemoryRegion ddr(DeviceMemoryType::DDR, 0x100, 0x10);
  std::vector<uint8_t> bytes(0x10, 7);
  LCL::DataBuffer buffer = bufferOver(bytes);
  {
    SimulatedTavi sim(R"(, "rpc_simulate_error": "status")");
    LCL::TaviDevicePcie& d = *sim.device;
    const lcltest::Failure send = failureOf([&] { d.dataSend(ddr, buffer, 5000.0); });
    EXPECT_EQ(send.code, ZQErrorID::OPERATION_FAILED);
    EXPECT_EQ(send.message.rfind("TAVI[ #0, bus 0, dev 0 ]: RPC command <SEND[", 0), 0u) << send.message;
    EXPECT_NE(send.message.find("] -> dev[0x1100], len=0x10, flags=0x10> failed with error ffffffff "
                                "extended status: 0"),
              std::string::npos)
        << send.message;
    const int ticket = d.processingStart(MemoryRegion(DeviceMemoryType::CSRAM, 0, 16), false);
    EXPECT_EQ(failureOf([&] { d.processingWait(ticket, 5000.0); }).message,
              "TAVI[ #0, bus 0, dev 0 ]: RPC command <EXEC[" + std::to_string(ticket) +
                  "]: dev[0xfd000000], len=0x10, flags=0x0> failed with error ffffffff extended status: 0");
    EXPECT_FALSE(d.ping());
  }
  {
    // A wait for an interrupt takes the timeout's milliseconds as seconds
    // (at most one): a hundredth of a millisecond waits 10 ms a poll.
    SimulatedTavi sim(R"(, "rpc_simulate_error": "timeout")");
    LCL::TaviDevicePcie& d = *sim.device;
    EXPECT_EQ(failureOf([&] { d.dataSend(ddr, buffer, 0.01); }),
              (lcltest::Failure{"TAVI[ #0, bus 0, dev 0 ]: timeout waiting for data transfer completion to "
                                "device. Device address 0x1100, data size 0x10",
                                ZQErrorID::TIMEOUT}));
    const int ticket = d.processingStart(MemoryRegion(DeviceMemoryType::CSRAM, 0, 16), false);
    EXPECT_EQ(failureOf([&] { d.processingWait(ticket, 0.01); }),
              (lcltest::Failure{"TAVI[ #0, bus 0, dev 0 ]Timeout waiting for RPC EXEC completion. Ticket " +
                                    std::to_string(ticket),
                                ZQErrorID::TIMEOUT}));
  }
}

// A firmware that restarts shows a control block the host did not set up:
// the next guarded operation sets it up again and forgets every region.
TEST(SimulatedFirmwareRing, ARestartIsDetected) {
  SimulatedTavi sim;
  LCL::TaviDevicePcie& d = *sim.device;
  LCL::MemoryAllocator& ddr = d.memoryAllocatorGet(DeviceMemoryType::DDR);
  const LCL::MemoryRegionPtr held = ddr.alloc(0x1000, false);
  ASSERT_LT(ddr.totalFree(), ddr.totalGet());
  const uint32_t base = d.regRead(kControl);
  ASSERT_NE(base, 0u);

  d.regWrite(kControl, 0);  // the base a fresh firmware publishes
  d.regWrite(kControl + 4, 0);
  const MemoryRegion region(DeviceMemoryType::DDR, 0x200, 0x40);
  std::vector<uint8_t> a = pattern(0x40, 5), back(0x40);
  LCL::DataBuffer out = bufferOver(a), in = bufferOver(back);
  d.dataSend(region, out, 5000.0);
  EXPECT_EQ(ddr.totalFree(), ddr.totalGet());
  EXPECT_EQ(d.regRead(kControl), base);
  d.dataReceive(region, in, 5000.0);
  EXPECT_EQ(back, a);
}

// ------------------------------------------------------------ prototypes

// Without "rpc" the window holds nothing: the first guarded operation fails
// on the context's missing address words. Once a ringless legacy context is
// written there (registers, which never initialise) the prototype reaches its
// memory directly.
TEST(SimulatedPrototype, WithoutFirmwareOnceALegacyContextIsWritten) {
  Scan scan(std::string(kBigFpga) + R"(, "bar2": 268435456})");
  const std::shared_ptr<LCL::TaviDevicePcie> d = scan.device(ZQ::BIG_FPGA);
  const MemoryRegion tensor(DeviceMemoryType::CSRAM, 0xFD002000, 12);
  std::vector<uint8_t> a = pattern(12, 1), back(12);
  LCL::DataBuffer out = bufferOver(a), in = bufferOver(back);
  EXPECT_EQ(failureOf([&] { d->dataSend(tensor, out, 1000.0); }),
            (lcltest::Failure{"BIG_FPGA[ #0, bus 0, dev 0 ]: device address 0x0 is not mapped to BAR",
                              ZQErrorID::NOT_SUPPORTED}));

  d->regWrite(kContext, 0x00010001);  // capabilities 0: no ring
  d->regWrite(kStatus, 0x002504E2);   // 37 degrees C, 1250 MHz
  d->dataSend(tensor, out, 1000.0);
  d->dataReceive(tensor, in, 1000.0);
  EXPECT_EQ(back, a);
  const uint8_t image[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  d->ensureModelLoaded({MemoryRegion(DeviceMemoryType::CSRAM, 0x100, 10), image, 1}, 1000.0, false);
  EXPECT_EQ(d->regRead(0xFD000104), 0x08070605u);
  EXPECT_EQ(d->regRead(0xFD000108), 0u) << "whole words only";
  EXPECT_TRUE(d->propertiesGet().memSizes.empty());
  EXPECT_EQ(d->runtimeStatusGet().temperature_C, 37.0);
}

// With "rpc" in BAR 2 the prototype's command streams run through the ring.
TEST(SimulatedPrototype, WithFirmwareItsStreamsGoThroughTheRing) {
  Scan scan(std::string(kBigFpga) + R"(, "bar2": 268435456, "rpc": {}, "rpc_bar": 2})");
  const std::shared_ptr<LCL::TaviDevicePcie> d = scan.device(ZQ::BIG_FPGA);
  const int ticket = d->processingStart(MemoryRegion(DeviceMemoryType::CSRAM, 0x100, 40000), false);
  EXPECT_EQ(d->processingWait(ticket, 5000.0).duration, 4.0);
  EXPECT_EQ(d->runtimeStatusGet().frequency_MHz, 1250.0);
}

}  // namespace
