// The plug-in from a host's side: loaded with dlopen, reached only through the
// exported functions, with the agent's operations called by slot position and
// the tensor and table rows read through layouts written out here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "ErrorText.h"
#include "TestEnv.h"
#include "model_writer/ModelWriter.h"
#include "zq_m4r/Plugin.h"

// The host's view of the agent: one virtual operation per slot, in slot order.
// Outside an unnamed namespace: the compiler must not assume it knows every
// class that implements it.
namespace abi_probe {
// Declaration order decides which slot a call goes through, so operations must not be moved, added
// or dropped here. Signatures matter too: a vector, tensor or string returned by value comes back
// through a hidden pointer, which is part of the call.
struct AgentSlots {
  // Under the Itanium C++ ABI a virtual destructor takes two slots, the complete one and the
  // deleting one, which is why Configure is slot 2.
  virtual ~AgentSlots() = default;                                                         // 0, 1
  virtual void slot2(const ZQ::json& config) = 0;                                          // Configure
  virtual ZQ::BasicTensorVector slot3(const ZQ::BasicTensorVector&, ZQ::json* stats) = 0;  // Forward
  virtual ZQ::BasicTensorVector slot4(const ZQ::BasicTensorVector&) = 0;                   // Forward
  virtual size_t slot5() = 0;                        // GetOutputTensorCount
  virtual ZQ::BasicTensor slot6(size_t index) = 0;   // GetOutputTensor
  virtual std::string slot7() const = 0;             // getModelName
  virtual bool slot8() = 0;                          // IsNextInputDataAvailable
  virtual void slot9() = 0;                          // ForwardNextInputData
  virtual void slot10() = 0;                         // resetHiddenStates
};
}  // namespace abi_probe

namespace {

using abi_probe::AgentSlots;

// ---------------------------------------------------------------- the expected layouts

struct TensorLayout {
  struct Scale {
    double scale;
    int64_t zero_point;
  };
  // Members stand in the order the host reads them from memory; the tests compare their values
  // through layoutOf.
  int id;
  std::string name;
  std::vector<size_t> shape;
  int axis;
  std::vector<Scale> scales;
  void* data;
  bool is_external;
  size_t element_count;
  size_t element_size;
  const std::type_info* element_type;
};
// Equal sizes do not prove equal order; the field checks in the Forward test do that part.
static_assert(sizeof(TensorLayout) == sizeof(ZQ::BasicTensor));

struct RowLayout {
  std::string runtime_agent;
  std::string device_type;
  int32_t count;
  uint8_t flag;
  // With 64-bit libstdc++ strings, flag is byte 68 and this array starts at 72. Without the
  // alignment it would start at 69 while the struct kept its 104 bytes, so the size check below
  // would not notice.
  alignas(void*) uint8_t reserved[32];
};
static_assert(sizeof(RowLayout) == sizeof(ZQ::SupportedDeviceType));

// ---------------------------------------------------------------- the plug-in

struct Plugin {
  Plugin() {
    // RTLD_NOW makes a missing dependency fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols from serving other libraries.
    lib = dlopen(ZQ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) throw std::runtime_error(dlerror());
    create = sym<ZQ::CreateRuntimeAgentFn>("createRuntimeAgent");
    destroy = sym<ZQ::FreeRuntimeAgentFn>("freeRuntimeAgent");
    count = sym<ZQ::GetNumberOfSupportedDeviceTypesFn>("getNumberOfSupportedDeviceTypes");
    types = sym<ZQ::GetSupportedDeviceTypesFn>("getSupportedDeviceTypes");
    status = sym<ZQ::GetDeviceStatusFn>("getDeviceStatus");
    free_status = sym<ZQ::FreeDeviceStatusFn>("freeDeviceStatus");
  }
  // Looks up an export and casts it to the function type the caller names. Nothing checks that
  // type, so it must match the export; a missing name throws.
  template <typename F>
  F sym(const char* name) {
    void* s = dlsym(lib, name);
    if (s == nullptr) throw std::runtime_error(std::string("missing ") + name);
    return reinterpret_cast<F>(s);
  }
  void* lib;
  ZQ::CreateRuntimeAgentFn create;
  ZQ::FreeRuntimeAgentFn destroy;
  ZQ::GetNumberOfSupportedDeviceTypesFn count;
  ZQ::GetSupportedDeviceTypesFn types;
  ZQ::GetDeviceStatusFn status;
  ZQ::FreeDeviceStatusFn free_status;
};

Plugin& plugin() {
  static Plugin p;  // never closed: outputs and exceptions point into it
  return p;
}

// Input x (2x3 bytes); outputs: x padded to 4x5 with 0xEE, its rows 4 bytes
// apart, and two floats from the constants.
std::string hostModel() {
  const float k[2] = {1.5f, -2.0f};
  std::vector<uint8_t> constants(8);
  std::memcpy(constants.data(), k, 8);
  m4rw::ModelWriter w;
  // The 48 bytes of activation memory: x at 0 to 5, padded at 8 to 27, rows at 28 to 35, k at 40
  // to 47.
  w.activationSize(48).constants(constants);
  w.input({.id = 7, .name = "x", .offset = 0, .size = 6, .type = 2, .shape = {{2, 3}}, .quant = std::nullopt});
  // The only output with its own scale and zero point; the others are expected to report 1.0 and
  // 0.
  w.output({.id = 8, .name = "padded", .offset = 8, .size = 20, .type = 2, .shape = {{4, 5}},
            .quant = m4rw::Quant{.scales = {{0.5f}}, .zero_points = {{3}}, .axis = -1}});
  w.output({.id = 9, .name = "rows", .offset = 28, .size = 8, .type = 2, .shape = {{2, 4}}, .quant = std::nullopt});
  w.output({.id = 10, .name = "k", .offset = 40, .size = 8, .type = 0, .shape = {{2}}, .quant = std::nullopt});
  // Clears the rows first, because the strided copy leaves the fourth byte of each untouched. It
  // has to run before that copy.
  w.op(ZQM4R::MEMSET(28, 8, 0));
  // Adds one row above and below and one column on each side: the first row is all 0xEE, the
  // second 0xEE 1 2 3 0xEE.
  w.op(ZQM4R::PAD(0, 8, 10, 5, 5, 5, 0, 0, 5, 0, 0, 3, 1, 1, 0xEE));
  // Two rows of 3 bytes, read 3 apart and written 4 apart, which gives 1 2 3 0 4 5 6 0.
  w.op(ZQM4R::STRIDEDCOPY(0, 28, 2, 3, 3, 4));
  w.op(ZQM4R::ACTINIT(0, 40, 8));
  // The batch starts at operation 0 and must count all four; it has to change with the list above.
  w.batch(ZQM4R::BatchType::SW, 0, 4);
  const std::vector<uint8_t> image = w.finish();
  const std::string path = zqtest::workDir() + "/host.m4r";
  zqtest::writeFile(path, std::string(image.begin(), image.end()));
  return path;
}

const uint8_t kX[6] = {1, 2, 3, 4, 5, 6};
const std::vector<uint8_t> kPadded{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 1,    2,    3,    0xEE,
                                   0xEE, 4,    5,    6,    0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

ZQ::BasicTensorVector inputX() {
  ZQ::BasicTensorVector v(1);
  // alloc wants a pointer to non-const data. kX has static lifetime, so it outlasts any tensor
  // made from it.
  v[0].alloc(0, "x", {2, 3}, UINT8, {}, const_cast<uint8_t*>(kX));
  return v;
}

// Views the tensor in place without a copy, so the result is valid only as long as the tensor is.
const TensorLayout& layoutOf(const ZQ::BasicTensor& t) { return reinterpret_cast<const TensorLayout&>(t); }

std::vector<uint8_t> bytesOf(const TensorLayout& t) {
  const auto* p = static_cast<const uint8_t*>(t.data);
  return std::vector<uint8_t>(p, p + t.element_count * t.element_size);
}

// Calls through the host's own view of the agent type; the sanitizer's type
// check would (rightly) see a different class behind it.
__attribute__((no_sanitize("vptr"))) void exerciseSlots(AgentSlots* agent) {
  // The agent is created without loading its model, so counting outputs has to throw until
  // Configure or Forward has run.
  try {
    agent->slot5();
    ADD_FAILURE() << "an unloaded agent counted its outputs";
  } catch (const ZQException& e) {
    EXPECT_EQ(zqtest::errorMessage(e.what()), "The model is not loaded: call Configure or Forward first");
  }
  // Configure alone loads the model: the count works right after it, before any Forward.
  agent->slot2(ZQ::json::parse(R"({"DEVICE":[{"DeviceType":"CPU"}]})"));
  EXPECT_EQ(agent->slot5(), 3u);

  ZQ::json stats;
  const ZQ::BasicTensorVector with_stats = agent->slot3(inputX(), &stats);
  ASSERT_EQ(with_stats.size(), 3u);
  EXPECT_EQ(stats.dump(), R"({"DeviceInferenceDuration_ms":0.0})");
  const ZQ::BasicTensorVector without = agent->slot4(inputX());
  ASSERT_EQ(without.size(), 3u);
  // Both runs hand out the same address: an output points into memory the agent reuses, so a later
  // Forward writes where earlier results point.
  EXPECT_EQ(layoutOf(without[0]).data, layoutOf(with_stats[0]).data);

  const ZQ::BasicTensor rows = agent->slot6(1);
  EXPECT_EQ(layoutOf(rows).name, "rows");
  EXPECT_EQ(bytesOf(layoutOf(rows)), (std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 0}));
  EXPECT_EQ(agent->slot7(), "");
  EXPECT_FALSE(agent->slot8());
  // Neither call returns anything to check; the test is that both can be made through their slots.
  agent->slot9();
  agent->slot10();
  // Goes through the deleting destructor, so the plug-in's own code destroys the object; the
  // caller must not use or free the agent afterwards.
  delete agent;  // slot 1
}

TEST(PluginAbi, EachAgentSlotByPosition) {
  // The cast replaces the real interface with the slot view, so from here on only the position of
  // an operation matters.
  auto* agent = reinterpret_cast<AgentSlots*>(plugin().create(hostModel().c_str()));
  ASSERT_NE(agent, nullptr);
  exerciseSlots(agent);
}

TEST(PluginAbi, ForwardEndToEndWithTheFixedTensorLayout) {
  Plugin& p = plugin();
  // The deleter is the plug-in's own free function, so the agent is released by the library that
  // made it.
  std::unique_ptr<ZQ::RuntimeAgentIf, ZQ::FreeRuntimeAgentFn> agent(p.create(hostModel().c_str()), p.destroy);
  // Declared after the agent and so destroyed before it, since the outputs point into the agent's
  // memory.
  const ZQ::BasicTensorVector out = agent->Forward(inputX());
  ASSERT_EQ(out.size(), 3u);
  struct Want {
    int id;
    const char* name;
    std::vector<size_t> shape;
    size_t count;
    // A reference, because type_info cannot be copied.
    const std::type_info& type;
    size_t element_size;
    double scale;
    int64_t zero_point;
  };
  const Want want[] = {{8, "padded", {4, 5}, 20, typeid(uint8_t), 1, 0.5, 3},
                       {9, "rows", {2, 4}, 8, typeid(uint8_t), 1, 1.0, 0},
                       {10, "k", {2}, 2, typeid(float), 4, 1.0, 0}};
  for (size_t i = 0; i < 3; ++i) {
    const TensorLayout& t = layoutOf(out[i]);
    EXPECT_EQ(t.id, want[i].id);
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.shape, want[i].shape);
    ASSERT_NE(t.element_type, nullptr);
    // Compares the types, not the pointers: a library loaded on its own may hold its own type_info
    // object for the same type.
    EXPECT_TRUE(*t.element_type == want[i].type) << t.name;
    EXPECT_EQ(t.element_size, want[i].element_size);
    EXPECT_EQ(t.element_count, want[i].count);
    // The tensor does not own its data, in line with the shared address seen in exerciseSlots.
    EXPECT_TRUE(t.is_external);
    EXPECT_EQ(t.axis, -1);
    ASSERT_EQ(t.scales.size(), 1u);
    EXPECT_EQ(t.scales[0].scale, want[i].scale);
    EXPECT_EQ(t.scales[0].zero_point, want[i].zero_point);
  }
  EXPECT_EQ(bytesOf(layoutOf(out[0])), kPadded);
  float k[2];
  std::memcpy(k, layoutOf(out[2]).data, sizeof k);
  EXPECT_EQ(k[0], 1.5f);
  EXPECT_EQ(k[1], -2.0f);
}

TEST(PluginAbi, ErrorsReachTheHostAsExceptions) {
  Plugin& p = plugin();
  const std::string missing = zqtest::workDir() + "/missing.m4r";
  // Creating an agent for a missing file succeeds; the error comes only when Configure reads the
  // file.
  std::unique_ptr<ZQ::RuntimeAgentIf, ZQ::FreeRuntimeAgentFn> lost(p.create(missing.c_str()), p.destroy);
  EXPECT_EQ(zqtest::messageOf([&] { lost->Configure(ZQ::json::object()); }), "Error reading file " + missing);

  std::unique_ptr<ZQ::RuntimeAgentIf, ZQ::FreeRuntimeAgentFn> agent(p.create(hostModel().c_str()), p.destroy);
  // No Configure came before: Forward loads the model itself and then finds one declared input
  // against none given.
  EXPECT_EQ(zqtest::messageOf([&] { agent->Forward({}); }),
            "The number of model inputs 1 does not match the number of provided input tensors 0");
  // The failed Forward left the model loaded. The end of the range in the message is the output
  // count, so valid indexes are 0 to 2.
  EXPECT_EQ(zqtest::messageOf([&] { agent->GetOutputTensor(3); }), "Output tensor index 3 is out of range: 0..3");
  // A list where a string belongs. The JSON library's exception must reach the host with its own
  // type, not wrapped in another.
  EXPECT_THROW(agent->Configure(ZQ::json::parse(R"({"DEVICE":[{"DeviceType":[]}]})")), ZQ::json::type_error);
  // Unlike a missing file, a null path is refused by create itself.
  EXPECT_THROW(p.create(nullptr), std::logic_error);
}

TEST(PluginAbi, SupportedDeviceTableRows) {
  Plugin& p = plugin();
  // Stops the test on another count, as the loop below reads seven rows.
  ASSERT_EQ(p.count(), 7);
  const auto* rows = reinterpret_cast<const RowLayout*>(p.types());
  const char* names[] = {"CPU", "SIMULATOR", "FPGA", "BIG_FPGA", "TAVI", "BIG_FPGA_1P1", "TAVI1"};
  const int32_t counts[] = {2, 0, 1, 0, 0, 0, 0};  // no accelerator in a test machine
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(rows[i].runtime_agent, "M4R");
    EXPECT_EQ(rows[i].device_type, names[i]);
    EXPECT_EQ(rows[i].count, counts[i]) << names[i];
    EXPECT_EQ(rows[i].flag, i == 0 ? 1 : 0) << names[i];
    EXPECT_EQ(std::vector<uint8_t>(rows[i].reserved, rows[i].reserved + 32), std::vector<uint8_t>(32, 0));
  }
  // The host gets a pointer to one lasting table, not a new copy for each call.
  EXPECT_EQ(reinterpret_cast<const RowLayout*>(p.types()), rows) << "the same table every time";

  // GPU has no row in the table, yet gets the same two entries as CPU. TAVI has a row but no card,
  // so its list is empty.
  for (const char* name : {"CPU", "GPU", "TAVI"}) {
    char* text = p.status(name);
    EXPECT_STREQ(text, std::string(name) == "TAVI" ? "[]" : R"([{"@Index":0},{"@Index":1}])") << name;
    p.free_status(text);
  }
  // Both free functions must accept null and do nothing harmful; reaching the end of the test is
  // the check.
  p.free_status(nullptr);
  p.destroy(nullptr);
}

}  // namespace
