// The device sample on the stand-in prototypes, in process: the agent takes
// the device manager's device through init. A prototype's tensors live at
// their device addresses, its constants and command streams at CSRAM offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LCL/RpcProtocol.h"
#include "LCL/AiDeviceManager.h"
#include "SampleModel.h"
#include "StandIn.h"
#include "TestEnv.h"
#include "Utilities/ErrorHandling.h"
#include "m4r_runtime_agent/M4RRuntimeAgent.h"

namespace {

using m4r_run::AddressMap;
using zqtest::StandIn;

std::string writeModel(const std::vector<uint8_t>& image) {
  const std::string path = zqtest::workDir() + "/device.m4r";
  zqtest::writeFile(path, std::string(image.begin(), image.end()));
  return path;
}

// Multiples of 1/64 inside the quantised range: exact through both conversions.
const std::vector<float> kX = {-1.0f, -0.5f, -0.015625f, 0.0f, 0.25f, 0.5f, 0.75f, 0.953125f};

std::vector<float> forward(ZQ::M4RRuntimeAgent& agent) {
  std::vector<float> x = kX;
  ZQ::BasicTensor in;
  in.alloc(0, "x", {1, 8}, FLOAT32, ZQ::BasicTensor::quant_params_t{}, x.data());
  const ZQ::BasicTensorVector out = agent.Forward({in});
  const auto* y = static_cast<const float*>(out.at(0).data);
  return std::vector<float>(y, y + 8);
}

struct Prototype : ::testing::Test {
  StandIn standIn;  // before the manager's devices, which hold its cards open
  void SetUp() override { LCL::AiDeviceManager::instance.scannerSet(nullptr); }
  // The devices go while their cards are still there.
  void TearDown() override {
    LCL::AiDeviceManager::instance.scannerSet([] { return LCL::AiDeviceManager::DeviceList{}; });
    LCL::AiDeviceManager::instance.rescan();
  }
  std::shared_ptr<LCL::AiDeviceIf> device(ZQ::DEVICE_TYPES type) {
    const auto list = LCL::AiDeviceManager::instance.deviceListGet(type);
    EXPECT_EQ(list.size(), 1u);
    return list.at(0);
  }
};

// With a ring in device memory the prototype runs the command through it;
// its data moves directly, where the firmware's command finds it.
TEST_F(Prototype, WithRingItRunsTheDeviceSample) {
  ZQ::M4RRuntimeAgent agent(writeModel(m4r_run::deviceNetwork(AddressMap::Prototype).image));
  agent.init(device(ZQ::BIG_FPGA));
  std::vector<float> want;
  for (float x : kX) want.push_back(x + static_cast<float>(m4r_run::kDeviceAddend) / 64.0f);
  EXPECT_EQ(forward(agent), want);
  EXPECT_EQ(forward(agent), want);
  const auto log = standIn.firmware[zqtest::kBigFpga]->log();
  ASSERT_EQ(log.size(), 2u) << "only the commands cross the ring";
  for (const auto& m : log) {
    // Packed fields, copied out before they are compared.
    const uint16_t opcode = m.message.opcode;
    const uint64_t commands = m.message.devAddr;
    const uint32_t length = m.message.execLen;
    EXPECT_EQ(opcode, LCL::RPC_EXEC);
    EXPECT_EQ(commands, 0xFD001000u);
    EXPECT_EQ(length, 16u);
  }
}

// Without the ring it moves constants and tensors, and runs the command
// stream itself, register by register.
TEST_F(Prototype, WithoutRingItMovesDataAndRunsTheStreamOnTheHost) {
  ZQ::M4RRuntimeAgent transfers(writeModel(m4r_run::deviceNetwork(AddressMap::Prototype, m4r_run::DeviceWork::Transfers).image));
  transfers.init(device(ZQ::BIG_FPGA_1P1));
  EXPECT_EQ(forward(transfers), kX);
  m4r_run::DeviceCommand landed{};
  zqtest::cda::FakeChip& chip = standIn.tree.chip(zqtest::kBigFpga1p1);
  chip.read(0xFD001000, &landed, sizeof landed);
  EXPECT_EQ(landed.source, 0xFD002000u) << "the constants sit at their CSRAM offset";
  EXPECT_EQ(landed.addend, m4r_run::kDeviceAddend);
  EXPECT_EQ(chip.get<uint8_t>(0xFD002000), 64) << "the tensor at its address";

  // The sample's one command, which the stand-in firmware reads as a copy,
  // is four register-level descriptors here; its two addresses are commands
  // for PE 0 and for the own block of slice 0.
  ZQ::M4RRuntimeAgent full(writeModel(m4r_run::deviceNetwork(AddressMap::Prototype).image));
  full.init(device(ZQ::BIG_FPGA_1P1));
  forward(full);
  EXPECT_EQ(chip.read32(0xF8000010), 0xFD002000u >> 13);
  EXPECT_EQ(chip.read32(0xF8002010), 0xFD003000u >> 13);
}

}  // namespace
