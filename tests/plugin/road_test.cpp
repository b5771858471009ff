// Whole models through the six functions of the stand-in plug-in, on a card
// of every kind: the device sample's outputs against a plain computation of
// its host kernels and the firmware's command, what the firmware was sent,
// and cards that vanish, firmware that restarts and scans that fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ErrorText.h"
#include "SampleModel.h"
#include "StandInPluginAccess.h"
#include "TestEnv.h"
#include "zq_m4r/RuntimeAgentIf.h"

namespace {

using zqtest::StandInPlugin;
using Strings = std::vector<std::string>;

// Saturating at both ends, and wrapping on the card past 255.
const std::vector<float> kX = {-2.5f, -1.0f, -0.015625f, 0.0f, 0.25f, 0.5f, 1.953125f, 1.96875f};

// The device sample worked out by hand: quantised (x * 64 + 128, saturated),
// the command's addend on the card (bytes wrap), dequantised.
std::vector<float> plainDeviceSample(const std::vector<float>& x) {
  std::vector<float> y;
  for (float v : x) {
    const float q = std::fmin(255.0f, std::fmax(0.0f, std::nearbyint(v * 64.0f) + 128.0f));
    const auto r = static_cast<uint8_t>(static_cast<unsigned>(q) + m4r_run::kDeviceAddend);
    y.push_back(static_cast<float>(r - 128) / 64.0f);
  }
  return y;
}

// What a card's firmware was sent from message `from` on, one line each.
Strings sent(const std::vector<zqtest::LoggedMessage>& log, size_t from = 0) {
  Strings out;
  for (size_t i = from; i < log.size(); ++i) {
    // Packed fields, copied out before they are formatted.
    const LCL::RpcMsg& m = log[i].message;
    const uint64_t dev = m.devAddr, host = m.hostAddr;
    const uint32_t len = m.len, execLen = m.execLen;
    switch (m.opcode & LCL::kRpcOpcodeMask) {
      case LCL::RPC_SEND: out.push_back(fmt::format("SEND {:#x} {}", dev, len)); break;
      case LCL::RPC_RECV: out.push_back(fmt::format("RECV {:#x} {}", dev, len)); break;
      case LCL::RPC_EXEC: out.push_back(fmt::format("EXEC {:#x} {}", dev, execLen)); break;
      case LCL::RPC_MOVE: out.push_back(fmt::format("MOVE {:#x} {:#x} {}", dev, host, len)); break;
      default: out.push_back(fmt::format("op {}", uint16_t{m.opcode})); break;
    }
  }
  return out;
}

// The constants go to their working place and are copied into DDR for later.
const Strings kFirstRun = {"SEND 0xfd001000 16", "MOVE 0xfd001000 0x0 16", "SEND 0xfd002000 8",
                           "EXEC 0xfd001000 16", "RECV 0xfd003000 8"};
const Strings kCachedRun = {"SEND 0xfd002000 8", "EXEC 0xfd001000 16", "RECV 0xfd003000 8"};

// An agent of the plug-in over the device sample, configured for a device.
struct Agent {
  Agent(StandInPlugin& p, const std::string& config) : plugin(p) {
    const std::string path = zqtest::workDir() + "/device.m4r";
    const auto image = m4r_run::sampleModel("device").image;
    zqtest::writeFile(path, std::string(image.begin(), image.end()));
    agent = plugin.create(path.c_str());
    try {
      agent->Configure(ZQ::json::parse(config));
    } catch (...) {
      free();
      throw;
    }
  }
  ~Agent() { free(); }
  void free() {
    if (agent) plugin.destroy(agent);
    agent = nullptr;
  }
  std::vector<float> forward(ZQ::json* stats = nullptr) {
    std::vector<float> x = kX;
    ZQ::BasicTensor in;
    in.alloc(0, "x", {1, 8}, FLOAT32, ZQ::BasicTensor::quant_params_t{}, x.data());
    const ZQ::BasicTensorVector out = agent->Forward({in}, stats);
    const auto* y = static_cast<const float*>(out.at(0).data);
    return std::vector<float>(y, y + 8);
  }
  StandInPlugin& plugin;
  ZQ::RuntimeAgentIf* agent = nullptr;
};

// A CDA error text with its source line taken out: "(file: N)".
std::string withoutLine(std::string text) {
  const size_t colon = text.rfind(": ");
  const size_t close = text.rfind(')');
  if (colon != std::string::npos && close != std::string::npos && close > colon)
    text.replace(colon + 2, close - colon - 2, "N");
  return text;
}

std::string taviConfig(const char* type, const char* mask) {
  return fmt::format(R"({{"DEVICE":[{{"DeviceType":"{}"{}}}]}})", type,
                     *mask ? fmt::format(R"(,"DeviceMask":{})", mask) : "");
}

TEST(Road, TheTableAndTheStatusOfEachRow) {
  StandInPlugin plugin;
  ASSERT_EQ(plugin.typeCount(), 7);
  const ZQ::SupportedDeviceType* rows = plugin.types();
  const std::pair<const char*, int> want[] = {{"CPU", 2},      {"SIMULATOR", 0},    {"FPGA", 1},
                                              {"BIG_FPGA", 1}, {"TAVI", 2},         {"BIG_FPGA_1P1", 1},
                                              {"TAVI1", 1}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(rows[i].device_type, want[i].first);
    EXPECT_EQ(rows[i].count, want[i].second) << want[i].first;
  }
  const std::pair<const char*, std::string> status[] = {
      {"CPU", R"j([{"@Index":0},{"@Index":1}])j"},
      {"SIMULATOR", "[]"},
      {"FPGA", "[]"},
      {"BIG_FPGA",
       R"j([{"@Index":0,"Device Description":"BIG_FPGA[ #0, bus 6, dev 0 ]","Firmware Version":"0.9.1",)j"
       R"j("IC Frequency (MHz)":100.0,"IC Temperature (C)":30.0,"Memory DRAM (MB)":256}])j"},
      {"TAVI",
       R"j([{"@Index":0,"Device Description":"TAVI[ #0, bus 3, dev 0 ]","Firmware Version":"1.2.3",)j"
       R"j("IC Frequency (MHz)":1200.0,"IC Temperature (C)":45.0,"Memory DRAM (MB)":1024},)j"
       R"j({"@Index":1,"Device Description":"TAVI[ #1, bus 4, dev 0 ]","Firmware Version":"1.2.4",)j"
       R"j("IC Frequency (MHz)":1000.0,"IC Temperature (C)":-5.0,"Memory DRAM (MB)":512}])j"},
      // A generation-1.1 prototype reads the first generation's status record,
      // and without a ring it knows no memory size.
      {"BIG_FPGA_1P1",
       R"j([{"@Index":0,"Device Description":"BIG_FPGA_1P1[ #0, bus 7, dev 0 ]","Firmware Version":"0.9.2",)j"
       R"j("IC Frequency (MHz)":50.0,"IC Temperature (C)":0.0}])j"},
      // Its boot ROM started 1.1.6: the image beside the plug-in was uploaded first.
      {"TAVI1",
       R"j([{"@Index":0,"Device Description":"TAVI_1P1[ #0, bus 5, dev 0 ]","Firmware Version":"1.1.7",)j"
       R"j("IC Frequency (MHz)":800.0,"IC Temperature (C)":38.0,"Memory DRAM (MB)":2048}])j"},
  };
  for (const auto& [type, text] : status) EXPECT_EQ(plugin.statusText(type), text) << type;
}

TEST(Road, TaviCardsRunTheDeviceSample) {
  struct Row {
    const char* type;
    const char* mask;  // "": all ones
    size_t card;
    double temperature, frequency;
  };
  const Row rows[] = {
      {"TAVI", "2", zqtest::kTavi1, -5.0, 1000.0},      // polled
      {"TAVI", "1", zqtest::kTavi0, 45.0, 1200.0},      // completion interrupts
      {"TAVI1", "", zqtest::kTavi1p1, 38.0, 800.0},     // a generation-1.1 card
  };
  StandInPlugin plugin;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.card);
    Agent agent(plugin, taviConfig(row.type, row.mask));
    std::vector<size_t> before;
    for (size_t card = 0; card < zqtest::kRoadCards; ++card) before.push_back(plugin.control->log(card).size());
    zqtest::Reply exec;
    exec.ticks = 4500;
    plugin.control->script(row.card, LCL::RPC_EXEC, exec);
    ZQ::json stats = ZQ::json::object();
    EXPECT_EQ(agent.forward(&stats), plainDeviceSample(kX));
    const ZQ::json want = {{"DeviceTemperature_C", row.temperature},
                           {"DeviceFrequency_MHz", row.frequency},
                           {"DeviceInferenceDuration_ms", 4500 / 1500.0 / 1000.0 * 1000.0}};
    EXPECT_EQ(stats, want);
    EXPECT_EQ(sent(plugin.control->log(row.card)), kFirstRun);

    // The constants stay cached on the card.
    EXPECT_EQ(agent.forward(), plainDeviceSample(kX));
    EXPECT_EQ(sent(plugin.control->log(row.card), kFirstRun.size()), kCachedRun);
    for (size_t other = 0; other < zqtest::kRoadCards; ++other) {
      if (other != row.card) {
        EXPECT_EQ(plugin.control->log(other).size(), before[other]) << other;
      }
    }
  }
}

// The mask must keep exactly one card of the type; otherwise the model loads
// without a device, which a model with device batches refuses. The host
// configuration names Tavi cards only: a prototype's type is no device.
TEST(Road, AMaskMustKeepExactlyOneCard) {
  StandInPlugin plugin;
  for (const auto& [type, mask] : {std::pair{"TAVI", "3"}, {"TAVI", ""}, {"TAVI", "0"}, {"TAVI1", "2"},
                                   {"BIG_FPGA", ""}, {"TAVI_1P1", ""}}) {
    const std::string config = taviConfig(type, mask);
    SCOPED_TRACE(config);
    EXPECT_EQ(zqtest::messageOf([&] { Agent agent(plugin, config); }),
              "Loaded m4r contains HW instructions, but no device was found");
  }
}

// A card pulled out while its command runs: the wait fails (a polled card
// runs out of time, an interrupt wait is refused at once), the card's next
// use finds its registers all ones, a rescan drops it, and once the agent is
// gone nothing of the library holds the card. Each test runs in a process of
// its own, so each meets a fresh stand-in.
void pullOutDuringForward(size_t card, const char* mask, const std::string& failure,
                          const std::string& otherCard) {
  StandInPlugin plugin;
  const std::string desc = fmt::format("TAVI[ #{}, bus {}, dev 0 ]", card, card + 3);
  Agent agent(plugin, taviConfig("TAVI", mask));
  EXPECT_EQ(agent.forward(), plainDeviceSample(kX));
  zqtest::Reply never;
  never.never = true;
  plugin.control->script(card, LCL::RPC_EXEC, never);
  // Pulled out once the firmware has taken the second command.
  std::thread puller([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent(plugin.control->log(card)).size() < kFirstRun.size() + 2 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    plugin.control->unplug(card);
  });
  const std::string failed = zqtest::messageOf([&] { agent.forward(); });
  puller.join();
  EXPECT_EQ(withoutLine(failed), failure);

  EXPECT_EQ(zqtest::messageOf([&] { agent.forward(); }),
            desc + ": RPC control is in inconsistent state (ring size is 4294967295, expected size 16). "
                   "Software recovery is not possible: please restart device");
  EXPECT_EQ(plugin.types()[4].count, 1);
  const std::string status = plugin.statusText("TAVI");
  EXPECT_NE(status.find(otherCard), std::string::npos) << status;
  agent.free();
  EXPECT_EQ(plugin.control->heldOf(card), Strings{});
}

TEST(Road, APolledCardPulledOutDuringForward) {
  pullOutDuringForward(zqtest::kTavi1, "2",
                       "TAVI[ #1, bus 4, dev 0 ]Timeout waiting for RPC EXEC completion. Ticket 6",
                       "TAVI[ #0, bus 3, dev 0 ]");
}

TEST(Road, AnInterruptingCardPulledOutDuringForward) {
  pullOutDuringForward(zqtest::kTavi0, "1",
                       "CDA error: Other error. Details: Request interrupt failed: No such device"
                       "(cda/modules/pcie_drv_lin.cpp: N)",
                       "TAVI[ #0, bus 4, dev 0 ]");
}

// A restarted firmware has lost the cache and every allocation: the next run
// sends the constants again. A restart in place of a command's answer times
// the run out, and the run after it goes through.
void restartFirmware(bool duringExec, const std::string& config, size_t card) {
  StandInPlugin plugin;
  Agent agent(plugin, config);
  EXPECT_EQ(agent.forward(), plainDeviceSample(kX));
  size_t seen = kFirstRun.size();
  if (duringExec) {
    plugin.control->restartAt(card, LCL::RPC_EXEC);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zqtest::messageOf([&] { agent.forward(); }),
              "TAVI[ #1, bus 4, dev 0 ]Timeout waiting for RPC EXEC completion. Ticket 6");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no hang";
    seen += 2;
  } else {
    plugin.control->restart(card);
  }
  EXPECT_EQ(agent.forward(), plainDeviceSample(kX));
  EXPECT_EQ(sent(plugin.control->log(card), seen), kFirstRun) << "the constants sent again";
}

TEST(Road, AFirmwareRestartBetweenRuns) {
  restartFirmware(false, taviConfig("TAVI1", ""), zqtest::kTavi1p1);
}

// On a polled card: the wait gives up after its one second.
TEST(Road, AFirmwareRestartDuringACommand) { restartFirmware(true, taviConfig("TAVI", "2"), zqtest::kTavi1); }

// A failed scan reaches the host as the scan's CDA error; nothing counts as
// scanned, so the next request scans again.
TEST(Road, AScanFailure) {
  StandInPlugin plugin;
  plugin.control->scanResults({EIO});
  EXPECT_EQ(withoutLine(zqtest::messageOf([&] { plugin.types(); })),
            "CDA error: File operation failed. Details: Fill list devices failed. Exit(cda/src/cda_module.cpp: N)");
  const std::string status = plugin.statusText("TAVI");
  EXPECT_NE(status.find("TAVI[ #1, bus 4, dev 0 ]"), std::string::npos) << status;
}

}  // namespace
