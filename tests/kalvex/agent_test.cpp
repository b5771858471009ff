// The runtime agent and the plug-in functions, in process, with stand-in
// devices handed out by the device manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ErrorText.h"
#include "FakeDevice.h"
#include "LCL/AiDeviceManager.h"
#include "TestEnv.h"
#include "Utilities/ErrorHandling.h"
#include "m4r_runtime_agent/M4RRuntimeAgent.h"
#include "model_writer/ModelWriter.h"
#include "zq_m4r/Plugin.h"

// Counts the allocations of the test's own thread while asked to. GCC would
// take the free of a replaced operator delete for a mismatched deallocation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Exercises the runtime agent, the device manager and the plug-in functions end to end, on small
// models written to the work directory. hostModel runs on the CPU alone, while deviceModel cannot
// load without a device. Fake devices reach the agent through a scanner installed in the shared
// device manager, and their call logs show which one was asked or run. Failures are compared by
// exact message text. The replaced allocation operators below count through this variable, which
// is thread-local so that other threads neither disturb the count nor race on it.
thread_local long t_allocations = -1;  // -1: not counting

// Replaces the global operator for the whole test program, so it must behave normally when not
// counting. malloc(0) may return null, which would look like a failed allocation, hence the
// minimum of one byte.
void* operator new(size_t n) {
  if (t_allocations >= 0) ++t_allocations;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both the plain and the sized delete must
// hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Counts the allocations made while f runs, including those freed again before it returns. The
// count is read before the switch back to -1. Calls must not nest, since an inner one would end
// the outer count.
template <class F>
long allocationsOf(F&& f) {
  t_allocations = 0;
  f();
  const long n = t_allocations;
  t_allocations = -1;
  return n;
}

using zqtest::FakeDevice;
using BT = ZQM4R::BatchType;
using Devices = LCL::AiDeviceManager::DeviceList;

// Writes the image under a fixed name, so tests that use the same name share one path. One test
// relies on this to swap the model beneath an existing agent.
std::string writeModel(const std::string& name, const std::vector<uint8_t>& image) {
  const std::string path = zqtest::workDir() + "/" + name;
  zqtest::writeFile(path, std::string(image.begin(), image.end()));
  return path;
}

// Input x: 4 bytes at 0; output y: the same 4 bytes plus one written by MEMSET.
std::vector<uint8_t> hostModel() {
  m4rw::ModelWriter w;
  // The 16 bytes hold x at 0..3, the MEMSET byte at 4 and z at 8..15. Output y spans 0..4, so it
  // sees x in place without a copy operation.
  w.activationSize(16);
  w.input({.id = 1, .name = "x", .offset = 0, .size = 4, .type = 2, .shape = {{1, 4}}, .quant = std::nullopt});
  // No operation reads z. It gives the model a second input of another element type, which the
  // tests for mismatched inputs need.
  w.input({.id = 2, .name = "z", .offset = 8, .size = 8, .type = 0, .shape = {{2}}, .quant = std::nullopt});
  w.output({.id = 3, .name = "y", .offset = 0, .size = 5, .type = 2, .shape = {{5}}, .quant = std::nullopt});
  w.op(ZQM4R::MEMSET(4, 1, 0x42));
  w.batch(BT::SW, 0, 1);
  return w.finish();
}

// One command stream on the device; output y at 0.
std::vector<uint8_t> deviceModel() {
  m4rw::ModelWriter w;
  w.activationSize(4);
  // The model declares no inputs, so the tests can run it with an empty tensor list.
  w.output({.id = 3, .name = "y", .offset = 0, .size = 4, .type = 2, .shape = {{4}}, .quant = std::nullopt});
  // This batch is what makes loading depend on a device: without one, Configure and Forward fail
  // with the "HW instructions" message.
  w.batch(BT::TAVICMDTRIG, 0xFD000000, 1);
  return w.finish();
}

// The fixed id 0 and name "in" differ from those in the model. Forward still accepts such tensors,
// so inputs are matched by position, shape and type, not by id or name.
ZQ::BasicTensor tensor(ZQType type, std::vector<size_t> shape, void* data) {
  ZQ::BasicTensor t;
  t.alloc(0, "in", shape, type, ZQ::BasicTensor::quant_params_t{}, data);
  return t;
}

// The inputs of hostModel, over the caller's data.
ZQ::BasicTensorVector hostInputs(uint8_t (&x)[4], float (&z)[2]) {
  // The order must follow the model's inputs, x and then z. The array references in the signature
  // fix the sizes at compile time, 4 bytes and 2 floats.
  ZQ::BasicTensorVector inputs;
  inputs.push_back(tensor(UINT8, {1, 4}, x));
  inputs.push_back(tensor(FLOAT32, {2}, z));
  return inputs;
}

// The device manager is one instance shared by the whole process, so the scanner is taken out both
// before and after a test. Otherwise the fakes of one test could turn up in the next.
struct AgentTest : ::testing::Test {
  void SetUp() override { LCL::AiDeviceManager::instance.scannerSet(nullptr); }
  void TearDown() override { LCL::AiDeviceManager::instance.scannerSet(nullptr); }
  static void devices(Devices list) {
    // The list is captured by value because the scanner outlives this call. Its shared pointers
    // also keep the fakes alive while the scanner is installed.
    LCL::AiDeviceManager::instance.scannerSet([list] { return list; });
  }
};

TEST_F(AgentTest, ForwardRunsAHostModelWithoutConfigure) {
  ZQ::M4RRuntimeAgent agent(writeModel("host.m4r", hostModel()));
  uint8_t x[4] = {1, 2, 3, 4};
  float z[2] = {0.5f, 1.5f};
  const ZQ::BasicTensorVector inputs = hostInputs(x, z);
  // A key already present must survive, since Forward adds to the caller's object instead of
  // replacing it. The duration is 0.0 because nothing ran on a device.
  ZQ::json stats = {{"Other", 1}};
  const auto outputs = agent.Forward(inputs, &stats);
  ASSERT_EQ(outputs.size(), 1u);
  const auto* y = static_cast<const uint8_t*>(outputs[0].data);
  EXPECT_EQ(std::vector<uint8_t>(y, y + 5), (std::vector<uint8_t>{1, 2, 3, 4, 0x42}));
  EXPECT_TRUE(outputs[0].is_external);
  EXPECT_EQ(outputs[0].name, "y");
  EXPECT_EQ(stats.dump(), R"({"DeviceInferenceDuration_ms":0.0,"Other":1})");
  EXPECT_EQ(agent.GetOutputTensorCount(), 1u);
  // Forward's result and GetOutputTensor point at the same memory, so the returned tensor is a
  // view and not a separate copy of the bytes.
  EXPECT_EQ(agent.GetOutputTensor(0).data, outputs[0].data);
  EXPECT_EQ(agent.getModelName(), "");
  EXPECT_FALSE(agent.IsNextInputDataAvailable());
}

TEST_F(AgentTest, ForwardRefusesInputsThatDoNotMatchTheModel) {
  ZQ::M4RRuntimeAgent agent(writeModel("host.m4r", hostModel()));
  uint8_t x[4] = {9, 9, 9, 9};
  float z[2] = {};
  uint8_t z8[8] = {};
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; the buffers arrive
    // as arguments.
    ZQ::BasicTensorVector (*make)(uint8_t*, float*, uint8_t*);
    std::string message;
  };
  const Case cases[] = {
      {"one tensor short",
       [](uint8_t* x, float*, uint8_t*) {
         ZQ::BasicTensorVector v;
         v.push_back(tensor(UINT8, {1, 4}, x));
         return v;
       },
       "The number of model inputs 2 does not match the number of provided input tensors 1"},
      {"shape differs",
       [](uint8_t* x, float* z, uint8_t*) {
         ZQ::BasicTensorVector v;
         // {4} and {1, 4} both describe 4 bytes, so this case shows that an equal byte size does
         // not make up for a different shape.
         v.push_back(tensor(UINT8, {4}, x));
         v.push_back(tensor(FLOAT32, {2}, z));
         return v;
       },
       "The shape of the model input tensor #0 does not match provided input tensor shape. "
       "Model input tensor shape: [ id = 1, name = 'x', shape = { 1 4 }, type = uint8, bytes = 4 ]\n"
       "Provided input tensor shape: [ id = 0, name = 'in', shape = { 4 }, type = uint8, bytes = 4 ]"},
      {"type differs",
       [](uint8_t* x, float*, uint8_t* z8) {
         ZQ::BasicTensorVector v;
         v.push_back(tensor(UINT8, {1, 4}, x));
         // The shape {2} equals that of z and only the element type differs, yet the refusal uses
         // the same message as a shape mismatch. The byte counts in it, 8 and 2, follow from the
         // types.
         v.push_back(tensor(UINT8, {2}, z8));
         return v;
       },
       "The shape of the model input tensor #1 does not match provided input tensor shape. "
       "Model input tensor shape: [ id = 2, name = 'z', shape = { 2 }, type = float32, bytes = 8 ]\n"
       "Provided input tensor shape: [ id = 0, name = 'in', shape = { 2 }, type = uint8, bytes = 2 ]"},
      {"no element type",
       [](uint8_t* x, float*, uint8_t*) {
         ZQ::BasicTensorVector v;
         v.push_back(tensor(UINT8, {1, 4}, x));
         v.emplace_back();
         return v;
       },
       "The shape of the model input tensor #1 does not match provided input tensor shape. "
       "Model input tensor shape: [ id = 2, name = 'z', shape = { 2 }, type = float32, bytes = 8 ]\n"
       "Provided input tensor shape: [ id = -1, shape = { }, type = void, bytes = 0 ]"},
      {"elements without data",
       [](uint8_t* x, float* z, uint8_t*) {
         ZQ::BasicTensorVector v;
         v.push_back(tensor(UINT8, {1, 4}, x));
         v.push_back(tensor(FLOAT32, {2}, z));
         // Shape and type still match here, so the missing data pointer alone must cause the
         // refusal, before anything is read through it.
         v.back().data = nullptr;
         return v;
       },
       "The provided input tensor #1 has no data"},
  };
  for (const auto& c : cases) {
    const ZQ::BasicTensorVector inputs = c.make(x, z, z8);
    EXPECT_EQ(zqtest::messageOf([&] { agent.Forward(inputs); }), c.message) << c.what;
    // The error is also recorded in the process-wide collection, where the last record belongs to
    // the call just made.
    EXPECT_EQ(ZQ::ErrorHandling::get_error_collection().records().back().code,
              static_cast<uint32_t>(ZQ::ZQErrorID::INCORRECT_PARAMETER));
  }
  // Inputs before the mismatching one were copied in.
  EXPECT_EQ(static_cast<const uint8_t*>(agent.GetOutputTensor(0).data)[0], 9);
}

TEST_F(AgentTest, ForwardAllocatesOnlyTheOutputsItHandsOut) {
  // Views and tensor descriptions are built once at load: a later Forward
  // allocates what a copy of its result allocates, and nothing more.
  ZQ::M4RRuntimeAgent agent(writeModel("host.m4r", hostModel()));
  uint8_t x[4] = {1, 2, 3, 4};
  float z[2] = {0.5f, 1.5f};
  const ZQ::BasicTensorVector inputs = hostInputs(x, z);
  // The first Forward loads the model, so it runs outside the count.
  const ZQ::BasicTensorVector first = agent.Forward(inputs);
  const long copy = allocationsOf([&] { const ZQ::BasicTensorVector c = first; });
  const long forward = allocationsOf([&] { const ZQ::BasicTensorVector out = agent.Forward(inputs); });
  // Guards the comparison below: if the counter did not work, both counts would be 0 and would
  // match.
  EXPECT_GT(copy, 0);
  EXPECT_EQ(forward, copy);
}

TEST_F(AgentTest, OutputIndexAndUnloadedModel) {
  ZQ::M4RRuntimeAgent agent(writeModel("host.m4r", hostModel()));
  EXPECT_EQ(zqtest::messageOf([&] { agent.GetOutputTensorCount(); }),
            "The model is not loaded: call Configure or Forward first");
  // An empty configuration is enough to load a model that needs no device.
  agent.Configure(ZQ::json::object());
  // The upper bound in the message is the output count and is exclusive: with one output, index 1
  // is already refused.
  EXPECT_EQ(zqtest::messageOf([&] { agent.GetOutputTensor(1); }),
            "Output tensor index 1 is out of range: 0..1");
  EXPECT_EQ(ZQ::ErrorHandling::get_error_collection().records().back().code,
            static_cast<uint32_t>(ZQ::ZQErrorID::INCORRECT_PARAMETER));
}

TEST_F(AgentTest, UnloadableModelsAreReadAgainAtEveryAttempt) {
  const std::string path = writeModel("device.m4r", deviceModel());
  ZQ::M4RRuntimeAgent agent(path);
  const std::string no_device = "Loaded m4r contains HW instructions, but no device was found";
  EXPECT_EQ(zqtest::messageOf([&] { agent.Forward({}); }), no_device);
  // The second failure must match the first: a failed load leaves no half-loaded model that a
  // later Forward would run.
  EXPECT_EQ(zqtest::messageOf([&] { agent.Forward({}); }), no_device);
  // With the file gone the message changes, which proves that the agent goes back to the path and
  // does not reuse what it read before.
  std::filesystem::remove(path);
  EXPECT_EQ(zqtest::messageOf([&] { agent.Forward({}); }), "Error reading file " + path);
  writeModel("device.m4r", hostModel());
  agent.Configure(ZQ::json::object());  // loads now
  EXPECT_EQ(agent.GetOutputTensorCount(), 1u);
}

TEST_F(AgentTest, ModelFilesOfImpossibleSizesAreRefusedBeforeTheyAreRead) {
  const std::string corrupt = "m4r invalid or corrupt";
  // Sparse files: 16 GiB read whole would not fit into memory here.
  const std::pair<const char*, uint64_t> cases[] = {
      {"empty", 0}, {"at the format's limit", (uint64_t{1} << 31) - 1}, {"16 GiB", uint64_t{16} << 30}};
  for (const auto& [what, size] : cases) {
    const std::string path = writeModel("big.m4r", {});
    // Growing the empty file sets its length without writing the data, so even the 16 GiB case
    // costs almost no disk space.
    std::filesystem::resize_file(path, size);
    ZQ::M4RRuntimeAgent agent(path);
    EXPECT_EQ(zqtest::messageOf([&] { agent.Forward({}); }), corrupt) << what;
    EXPECT_EQ(zqtest::messageOf([&] { agent.Configure(ZQ::json::object()); }), corrupt) << what;
  }
}

TEST_F(AgentTest, ConfigureUsesExactlyOneHardwareDeviceOfTheNamedType) {
  using M = LCL::OpMode;
  struct Dev {
    ZQ::DEVICE_TYPES type;
    M mode;
  };
  const Dev tavi{ZQ::TAVI, M::HARDWARE}, fpga{ZQ::BIG_FPGA, M::HARDWARE},
      gen11{ZQ::TAVI_1P1, M::HARDWARE}, sim11{ZQ::TAVI_1P1, M::DUMMY};
  struct Case {
    const char* config;
    std::vector<Dev> scan;
    int used;  // index in scan; -1: loaded without a device
  };
  // DeviceMask numbers the devices of the named type, not the whole scan. With {fpga, tavi, tavi},
  // mask 2 sets bit 1 and picks the second TAVI, at scan index 2. Mask 65 sets bits 0 and 6, but
  // with one TAVI present only bit 0 finds a device. Without a mask all devices of the type match,
  // so two TAVIs are ambiguous and none is used. Dummy devices, lower-case names and mask 0 also
  // leave the agent without a device.
  const Case cases[] = {
      {R"({"DEVICE":[{"DeviceType":"TAVI","DeviceMask":2}]})", {fpga, tavi, tavi}, 2},
      {R"({"DEVICE":[{"DeviceType":"TAVI","DeviceMask":1}]})", {fpga, tavi, tavi}, 1},
      {R"({"DEVICE":[{"DeviceType":"TAVI","DeviceMask":65}]})", {tavi, fpga}, 0},
      {R"({"DEVICE":[{"DeviceType":"TAVI"}]})", {fpga, tavi}, 1},
      {R"({"DEVICE":[{"DeviceType":"TAVI"}]})", {tavi, tavi}, -1},
      {R"({"DEVICE":[{"DeviceType":"TAVI","DeviceMask":0}]})", {tavi}, -1},
      {R"({"DEVICE":[{"DeviceType":"TAVI1"}]})", {tavi, gen11}, 1},
      {R"({"DEVICE":[{"DeviceType":"TAVI1"}]})", {sim11}, -1},
      {R"({"DEVICE":[{"DeviceType":"tavi"}]})", {tavi}, -1},
      {R"({"DEVICE":[{"DeviceType":"CPU"}]})", {tavi}, -1},
      {R"({})", {tavi}, -1},
  };
  const std::string path = writeModel("device.m4r", deviceModel());
  for (const auto& c : cases) {
    // Fresh fakes for each case start with empty logs, so a run seen below belongs to this
    // configuration.
    std::vector<std::shared_ptr<FakeDevice>> fakes;
    Devices scan;
    for (const Dev& d : c.scan) {
      fakes.push_back(std::make_shared<FakeDevice>(d.mode, d.type));
      scan.push_back(fakes.back());
    }
    devices(scan);
    ZQ::M4RRuntimeAgent agent(path);
    const std::string error = zqtest::messageOf([&] { agent.Configure(ZQ::json::parse(c.config)); });
    if (c.used < 0) {
      EXPECT_EQ(error, "Loaded m4r contains HW instructions, but no device was found") << c.config;
      continue;
    }
    EXPECT_EQ(error, "") << c.config;
    agent.Forward({});
    for (size_t i = 0; i < fakes.size(); ++i) {
      // A device that was merely examined may have log entries too, so a run is recognised by the
      // final wait. The emptiness test must come first because back() on an empty vector is
      // undefined.
      const bool ran = !fakes[i]->calls.empty() && fakes[i]->calls.back() == "processingWait 1 timeout=1000";
      EXPECT_EQ(ran, static_cast<int>(i) == c.used) << c.config << " device " << i;
    }
  }
}

TEST_F(AgentTest, TheFirstDeviceStaysAndReportsItsStatus) {
  auto tavi = std::make_shared<FakeDevice>(LCL::OpMode::HARDWARE, ZQ::TAVI);
  auto gen11 = std::make_shared<FakeDevice>(LCL::OpMode::HARDWARE, ZQ::TAVI_1P1);
  tavi->status.temperature_C = 41.5;
  // The queued wait supplies the 3.0 that appears below as the inference duration.
  tavi->waits = {{0, 3.0}};
  devices({tavi, gen11});
  ZQ::M4RRuntimeAgent agent(writeModel("device.m4r", deviceModel()));
  agent.Configure(ZQ::json::parse(R"({"DEVICE":[{"DeviceType":"TAVI"}]})"));
  // This configuration matches gen11 exactly, but the agent already has a device and keeps it.
  // Only tavi's temperature and duration then appear in the statistics.
  agent.Configure(ZQ::json::parse(R"({"DEVICE":[{"DeviceType":"TAVI1"}]})"));
  ZQ::json stats;
  agent.Forward({}, &stats);
  EXPECT_EQ(stats.dump(), R"({"DeviceInferenceDuration_ms":3.0,"DeviceTemperature_C":41.5})");
  EXPECT_EQ(gen11->calls, std::vector<std::string>{"opModeGet"}) << "asked, but not taken";
}

TEST_F(AgentTest, ConfigurePassesJsonTypeErrorsOn) {
  // The host model needs no device, yet a malformed device entry still throws: the configuration
  // is read whether or not the model would use it.
  ZQ::M4RRuntimeAgent agent(writeModel("host.m4r", hostModel()));
  EXPECT_THROW(agent.Configure(ZQ::json::parse(R"({"DEVICE":[{"DeviceType":5}]})")),
               ZQ::json::type_error);
  EXPECT_THROW(agent.Configure(ZQ::json::parse(R"({"DEVICE":[{"DeviceType":"TAVI","DeviceMask":"1"}]})")),
               ZQ::json::type_error);
  // Floating-point masks are refused by type, whatever their value, so even 3.0 fails. This also
  // avoids converting 1e300 or NaN to an integer, which is undefined.
  for (const char* mask : {"1e300", "NaN", "3.0"}) {
    // NaN is no JSON; the host may still build such a value.
    const ZQ::json config = {{"DEVICE", {{{"DeviceType", "TAVI"}, {"DeviceMask", std::stod(mask)}}}}};
    EXPECT_THROW(agent.Configure(config), ZQ::json::type_error) << mask;
  }
}

// ---------------------------------------------------------------- device manager

TEST(DeviceManager, ScansOnceAndSelectsByTypeAndMask) {
  // A manager of its own, not the shared instance, is known never to have been scanned, so the
  // scan count below starts from zero.
  LCL::AiDeviceManager manager;
  Devices scan{std::make_shared<FakeDevice>(LCL::OpMode::HARDWARE, ZQ::BIG_FPGA)};
  // 66 devices are two more than a 64-bit mask has bits, which makes the bit numbers wrap. The
  // TAVIs sit at scan[1] to scan[66], so TAVI number 65 is scan[66] and shares bit 1 with scan[2].
  for (int i = 0; i < 66; ++i) scan.push_back(std::make_shared<FakeDevice>(LCL::OpMode::HARDWARE, ZQ::TAVI));
  int scans = 0;
  manager.scannerSet([&] {
    ++scans;
    return scan;
  });
  EXPECT_EQ(manager.deviceListGet(ZQ::TAVI).size(), 66u);
  EXPECT_EQ(manager.deviceListGet(ZQ::BIG_FPGA), Devices{scan[0]});
  EXPECT_EQ(scans, 1) << "listing scans only a never-scanned manager";
  EXPECT_EQ(manager.deviceFindByMask(ZQ::TAVI, 0b10), (Devices{scan[2], scan[66]})) << "bit k mod 64";
  EXPECT_EQ(manager.deviceFindByMask(ZQ::TAVI, 1), (Devices{scan[1], scan[65]}));
  EXPECT_TRUE(manager.deviceFindByMask(ZQ::TAVI, 0).empty());
  EXPECT_TRUE(manager.deviceListGet(ZQ::TAVI_1P1).empty());

  // This extra reference keeps the device object alive across the rescan, so its mode can still be
  // read afterwards.
  std::shared_ptr<LCL::AiDeviceIf> held = scan[1];
  manager.rescan();
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(held->opModeGet(), LCL::OpMode::CLOSED) << "a rescan closes devices still held elsewhere";
}

// ---------------------------------------------------------------- plug-in functions

TEST_F(AgentTest, SupportedDeviceTableCountsTheScannedDevices) {
  auto old = std::make_shared<FakeDevice>(LCL::OpMode::HARDWARE, ZQ::TAVI);
  devices({old});
  // Makes the manager hold the old device, so that the later rescan has something to close.
  LCL::AiDeviceManager::instance.deviceListGet(ZQ::TAVI);  // scanned once
  devices({std::make_shared<FakeDevice>(LCL::OpMode::HARDWARE, ZQ::BIG_FPGA),
           std::make_shared<FakeDevice>(LCL::OpMode::HARDWARE, ZQ::TAVI),
           std::make_shared<FakeDevice>(LCL::OpMode::DUMMY, ZQ::TAVI),
           std::make_shared<FakeDevice>(LCL::OpMode::HARDWARE, ZQ::TAVI_1P1)});
  ASSERT_EQ(getNumberOfSupportedDeviceTypes(), 7);
  const ZQ::SupportedDeviceType* rows = getSupportedDeviceTypes();
  struct Row {
    const char* name;
    int32_t count;
    uint8_t flag;
  };
  // One BIG_FPGA in the scan counts in both the FPGA and the BIG_FPGA row. The TAVI row counts the
  // dummy as well as the hardware device, unlike the agent's own selection. The CPU row shows 2
  // although no scanned device stands for it.
  const Row want[] = {{"CPU", 2, 1},      {"SIMULATOR", 0, 0},    {"FPGA", 1, 0}, {"BIG_FPGA", 1, 0},
                      {"TAVI", 2, 0},     {"BIG_FPGA_1P1", 0, 0}, {"TAVI1", 1, 0}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(rows[i].runtime_agent, "M4R");
    EXPECT_EQ(rows[i].device_type, want[i].name);
    EXPECT_EQ(rows[i].count, want[i].count) << want[i].name;
    EXPECT_EQ(rows[i].flag, want[i].flag) << want[i].name;
  }
  EXPECT_EQ(old->calls, std::vector<std::string>{"close"}) << "a rescan closes the devices it held";
  devices({});
  // The same table is returned again and refilled in place, so a pointer from an earlier call
  // shows the new counts: the TAVI row drops from 2 to 0.
  EXPECT_EQ(getSupportedDeviceTypes(), rows);
  EXPECT_EQ(rows[4].count, 0);
}

TEST_F(AgentTest, DeviceStatusDescribesEachDeviceOfTheType) {
  auto full = std::make_shared<FakeDevice>(LCL::OpMode::HARDWARE, ZQ::TAVI);
  full->properties.description = "Tavi card 0";
  // The version comes from the low 32 bits, split into 8, 8 and 16 bits: 0x01020003 reads as
  // 1.2.3. The upper half must not show up in the text.
  full->properties.fwVersion = 0xABCD123401020003ull;
  full->properties.memSizes[LCL::DeviceMemoryType::DDR] = 512ull << 20;
  full->status.temperature_C = 40.0;
  full->status.frequency_MHz = 800.0;
  // This device leaves frequency and memory unset, and their keys are then missing from the JSON
  // instead of appearing as zero. Its negative temperature is a real reading and must be kept.
  auto bare = std::make_shared<FakeDevice>(LCL::OpMode::DUMMY, ZQ::TAVI);
  bare->properties.description = "sim";
  bare->properties.fwVersion = 0xFF00FFFF;
  bare->status.temperature_C = -10.0;
  devices({full, bare});
  struct Case {
    const char* name;
    std::string json;
  };
  // A known type without devices gives an empty list. CPU and the names not recognised as device
  // types, including lower-case "tavi", give two entries with nothing but an index.
  const Case cases[] = {
      {"TAVI",
       R"j([{"@Index":0,"Device Description":"Tavi card 0","Firmware Version":"1.2.3",)j"
       R"j("IC Frequency (MHz)":800.0,"IC Temperature (C)":40.0,"Memory DRAM (MB)":512},)j"
       R"j({"@Index":1,"Device Description":"sim","Firmware Version":"255.0.65535",)j"
       R"j("IC Temperature (C)":-10.0}])j"},
      {"TAVI1", "[]"},
      {"CPU", R"j([{"@Index":0},{"@Index":1}])j"},
      {"GPU", R"j([{"@Index":0},{"@Index":1}])j"},
      {"tavi", R"j([{"@Index":0},{"@Index":1}])j"},
  };
  for (const auto& c : cases) {
    char* text = getDeviceStatus(c.name);
    EXPECT_EQ(std::string(text), c.json) << c.name;
    // The caller owns the returned text and gives it back through the plug-in's own function,
    // after the comparison has copied it.
    freeDeviceStatus(text);
  }
  // One properties query and one status query in total: the calls for other names left this device
  // alone, and no rescan closed it.
  EXPECT_EQ(full->calls, (std::vector<std::string>{"propertiesGet", "runtimeStatusGet"}));
}

TEST_F(AgentTest, PluginFunctionsAcceptNullWhereTheyMay) {
  freeDeviceStatus(nullptr);
  freeRuntimeAgent(nullptr);
  EXPECT_THROW(createRuntimeAgent(nullptr), std::logic_error);
  EXPECT_THROW(getDeviceStatus(nullptr), std::logic_error);
  // Creating an agent succeeds even for a missing file, because the model is loaded by the first
  // Configure or Forward. An agent from this function goes back through freeRuntimeAgent.
  ZQ::RuntimeAgentIf* agent = createRuntimeAgent("/nonexistent/model.m4r");  // not read yet
  ASSERT_NE(agent, nullptr);
  freeRuntimeAgent(agent);
}

}  // namespace
