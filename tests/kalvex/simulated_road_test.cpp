// A model end to end on a simulated Tavi device of "zq.json", its simulated
// firmware answering the ring: constants uploaded and moved into place,
// tensors sent and received, a command stream executed for the time its
// length stands for. The agent refuses simulated devices, so the device is
// passed through a wrapper that reports hardware mode and forwards every
// call to the real device object.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ErrorText.h"
#include "FakePcie.h"
#include "LCL/AiDeviceManager.h"
#include "TestEnv.h"
#include "m4r_runtime_agent/M4RRuntimeAgent.h"
#include "model_writer/ModelWriter.h"

namespace {

constexpr uint8_t kFloat32 = 0;
constexpr int32_t kX = 0, kQ = 32, kR = 48, kY = 64, kEnd = 96;
constexpr uint32_t kCommands = 0x1000, kTensor = 0x30000;  // CSRAM offsets
constexpr uint32_t kCommandWords = 10000;  // 40000 bytes: 4 ms at 100 ns a byte

// x quantised on the host, the bytes sent to the device and, after a command
// stream, received back and dequantised into y. Without the device the host
// dequantises what it quantised.
std::vector<uint8_t> model(bool device) {
  m4rw::ModelWriter w;
  w.activationSize(kEnd).constants(std::vector<uint8_t>(kCommandWords * 4, 0));
  w.input({.id = 0, .name = "x", .offset = kX, .size = 32, .type = kFloat32, .shape = {{1, 8}},
           .quant = std::nullopt});
  w.output({.id = 1, .name = "y", .offset = kY, .size = 32, .type = kFloat32, .shape = {{1, 8}},
            .quant = std::nullopt});
  const uint32_t quantise = w.op(ZQM4R::QUANTIZEF32(kX, kQ, 8, 128, 64.0f), "quantise");
  const uint32_t dequantise =
      w.op(ZQM4R::DEQUANTIZEQ8(device ? kR : kQ, kY, 8, 128, 1.0f / 64), "dequantise");
  w.batch(ZQM4R::BatchType::SW, quantise, 1);
  if (device) {
    const uint32_t upload = w.task(ZQM4R::ConstantWrite(0, kCommands, kCommandWords * 4, 0x5EED0002));
    w.task(ZQM4R::VariableTransfer(kQ, kTensor, 8, 0));
    const uint32_t download = w.task(ZQM4R::VariableTransfer(kR, kTensor, 8, 1));
    w.batch(ZQM4R::BatchType::XDMA, upload, 2)
        .batch(ZQM4R::BatchType::TAVICMDTRIG, 0xFD000000 + kCommands, kCommandWords)
        .batch(ZQM4R::BatchType::XDMA, download, 1);
  }
  w.batch(ZQM4R::BatchType::SW, dequantise, 1);
  return w.finish();
}

std::string writeModel(const std::string& name, const std::vector<uint8_t>& image) {
  const std::string path = zqtest::workDir() + "/" + name;
  zqtest::writeFile(path, std::string(image.begin(), image.end()));
  return path;
}

// Saturating at both ends, rounding in between.
const std::vector<float> kInput = {-3.0f, -1.0f, -0.01f, 0.0f, 0.3f, 0.77f, 1.5f, 9.0f};

std::vector<float> forward(ZQ::M4RRuntimeAgent& agent, ZQ::json* stats = nullptr) {
  std::vector<float> x = kInput;
  ZQ::BasicTensor in;
  in.alloc(0, "x", {1, 8}, FLOAT32, ZQ::BasicTensor::quant_params_t{}, x.data());
  const ZQ::BasicTensorVector out = agent.Forward({in}, stats);
  const auto* y = static_cast<const float*>(out.at(0).data);
  return std::vector<float>(y, y + 8);
}

// Forwards everything; reports hardware mode whatever the device's.
class ReportsHardware : public LCL::AiDeviceIf {
 public:
  explicit ReportsHardware(std::shared_ptr<LCL::AiDeviceIf> d) : d_(std::move(d)) {}
  void initialize() override { d_->initialize(); }
  LCL::OpMode opModeGet() override { return LCL::OpMode::HARDWARE; }
  void close() override { d_->close(); }
  LCL::DeviceProperties propertiesGet() override { return d_->propertiesGet(); }
  ZQ::DEVICE_TYPES deviceTypeGet() override { return d_->deviceTypeGet(); }
  LCL::RuntimeStatus runtimeStatusGet() override { return d_->runtimeStatusGet(); }
  bool ping() override { return d_->ping(); }
  LCL::MemoryRegion ensureModelLoaded(const LCL::ModelDescriptor& m, double t, bool v) override {
    return d_->ensureModelLoaded(m, t, v);
  }
  void clearActiveModel() override { d_->clearActiveModel(); }
  void dataSend(const LCL::MemoryRegion& r, const LCL::DataBuffer& b, double t) override {
    d_->dataSend(r, b, t);
  }
  void dataReceive(const LCL::MemoryRegion& r, LCL::DataBuffer& b, double t) override {
    d_->dataReceive(r, b, t);
  }
  void dataMove(const LCL::MemoryRegion& s, const LCL::MemoryRegion& d, double t) override {
    d_->dataMove(s, d, t);
  }
  int processingStart(const LCL::MemoryRegion& c, bool f) override { return d_->processingStart(c, f); }
  LCL::ProcessingResult processingWait(int ticket, double t) override {
    return d_->processingWait(ticket, t);
  }
  LCL::MemoryAllocator& memoryAllocatorGet(LCL::DeviceMemoryType t) override {
    return d_->memoryAllocatorGet(t);
  }
  void regWrite(uint64_t a, uint32_t v) override { d_->regWrite(a, v); }
  uint32_t regRead(uint64_t a) override { return d_->regRead(a); }
  void regBlockWrite(uint64_t a, const uint32_t* w, uint32_t n) override { d_->regBlockWrite(a, w, n); }
  void regBlockRead(uint64_t a, uint32_t* w, uint32_t n) override { d_->regBlockRead(a, w, n); }
  bool firmwareLoad(const std::string& p, const std::string& s) override { return d_->firmwareLoad(p, s); }

 private:
  std::shared_ptr<LCL::AiDeviceIf> d_;
};

struct SimulatedRoad : ::testing::Test {
  SimulatedRoad() {
    zqtest::writeFile(zqtest::workDir() + "/zq.json",
                      R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456, "rpc": {}}]})");
  }
  void TearDown() override { LCL::AiDeviceManager::instance.rescan(); }  // before the platform goes

  zqtest::cda::FakePcie fake;  // no cards: the simulated device alone
  std::shared_ptr<LCL::AiDeviceIf> device() {
    const auto listed = LCL::AiDeviceManager::instance.deviceListGet(ZQ::TAVI);
    EXPECT_EQ(listed.size(), 1u);
    return listed.at(0);
  }
};

TEST_F(SimulatedRoad, AModelRunsEndToEndAndTakesTheTimeOfItsCommands) {
  ZQ::M4RRuntimeAgent cpu(writeModel("cpu.m4r", model(false)));
  const std::vector<float> expected = forward(cpu);

  ZQ::M4RRuntimeAgent agent(writeModel("device.m4r", model(true)));
  agent.init(std::make_shared<ReportsHardware>(device()));
  for (int run = 0; run < 2; ++run) {  // the second finds its constants cached
    SCOPED_TRACE(run);
    ZQ::json stats = ZQ::json::object();
    EXPECT_EQ(forward(agent, &stats), expected);
    // 40000 bytes of commands: 6000 ticks at 1500 a millisecond.
    EXPECT_DOUBLE_EQ(stats.at("DeviceInferenceDuration_ms").get<double>(), 4.0);
    EXPECT_EQ(stats.at("DeviceTemperature_C").get<double>(), 37.0);
    EXPECT_EQ(stats.at("DeviceFrequency_MHz").get<double>(), 1250.0);
  }
}

// Unwrapped, the simulated device is refused: by the configuration, which
// then finds no device for the model, and by the engine itself.
TEST_F(SimulatedRoad, TheSimulatedDeviceItselfIsRefused) {
  const std::string path = writeModel("device.m4r", model(true));
  ZQ::M4RRuntimeAgent configured(path);
  EXPECT_EQ(zqtest::messageOf([&] {
              configured.Configure(ZQ::json::parse(R"({"DEVICE": [{"DeviceType": "TAVI"}]})"));
            }),
            "Loaded m4r contains HW instructions, but no device was found");
  ZQ::M4RRuntimeAgent given(path);
  given.init(device());
  EXPECT_EQ(zqtest::messageOf([&] { forward(given); }),
            "Attempted HW instructions without Normal mode device");
}

}  // namespace
