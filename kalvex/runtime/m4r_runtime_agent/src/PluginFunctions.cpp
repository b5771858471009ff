// The plug-in's exported functions and its supported-device table. Nothing is
// caught here: every error reaches the host as an exception.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "LCL/AiDeviceManager.h"
#include "m4r_runtime_agent/M4RRuntimeAgent.h"
#include "zq_m4r/Plugin.h"

namespace ZQ {
namespace {

// The device type each row of the table stands for.
constexpr DEVICE_TYPES kRowTypes[7] = {DEV_TYPE_MIN, SIMULATOR,    FPGA,    BIG_FPGA,
                                       TAVI,         BIG_FPGA_1P1, TAVI_1P1};

SupportedDeviceType makeRow(const char* name, int32_t count, uint8_t flag) {
  SupportedDeviceType row;
  row.runtime_agent = "M4R";
  row.device_type = name;
  row.count = count;
  row.flag = flag;
  return row;
}

// Row order must match kRowTypes, since both arrays are indexed by the same row number. Rows 0 to
// 2 keep the counts given here; the later ones start at 0 until a rescan fills them.
SupportedDeviceType supported_types[7] = {
    makeRow("CPU", 2, 1),          makeRow("SIMULATOR", 0, 0), makeRow("FPGA", 1, 0),
    makeRow("BIG_FPGA", 0, 0),     makeRow("TAVI", 0, 0),      makeRow("BIG_FPGA_1P1", 0, 0),
    makeRow("TAVI1", 0, 0),
};

// Uses the low 32 bits as 8, 8 and 16 bits: 0x01020003 gives "1.2.3".
std::string firmwareVersionText(uint64_t version) {
  const auto v = static_cast<uint32_t>(version);
  return fmt::format("{}.{}.{}", v >> 24, (v >> 16) & 0xFF, v & 0xFFFF);
}

}  // namespace
}  // namespace ZQ

extern "C" {

// The path must not be null, because a std::string is built from it.
ZQ::RuntimeAgentIf* createRuntimeAgent(const char* path) {
  return new ZQ::M4RRuntimeAgent(std::string(path));
}

void freeRuntimeAgent(ZQ::RuntimeAgentIf* agent) { delete agent; }

// Must equal the length of supported_types, which hosts index by this number.
int getNumberOfSupportedDeviceTypes() { return 7; }

// Updates the counts in place, so each call returns the same pointer and changes what earlier
// callers see.
ZQ::SupportedDeviceType* getSupportedDeviceTypes() {
  auto& manager = LCL::AiDeviceManager::instance;
  manager.rescan();
  for (int row = 3; row < 7; ++row)
    ZQ::supported_types[row].count =
        static_cast<int32_t>(manager.deviceListGet(ZQ::kRowTypes[row]).size());
  return ZQ::supported_types;
}

// Does not rescan. A name matching none of rows 1 to 6, "CPU" included, takes the count of row 0:
// two entries holding only "@Index".
char* getDeviceStatus(const char* device_type) {
  const std::string name(device_type);
  ZQ::DEVICE_TYPES type = ZQ::DEV_TYPE_MIN;
  size_t entries = static_cast<size_t>(ZQ::supported_types[0].count);
  LCL::AiDeviceManager::DeviceList devices;
  for (int row = 1; row < 7; ++row) {
    if (name == ZQ::supported_types[row].device_type) {
      type = ZQ::kRowTypes[row];
      devices = LCL::AiDeviceManager::instance.deviceListGet(type);
      entries = devices.size();
      break;
    }
  }

  ZQ::json status = ZQ::json::array();
  for (size_t i = 0; i < entries; ++i) {
    ZQ::json entry;
    entry["@Index"] = static_cast<uint64_t>(i);
    if (i < devices.size()) {
      const LCL::DeviceProperties props = devices[i]->propertiesGet();
      entry["Device Description"] = props.description;
      entry["Firmware Version"] = ZQ::firmwareVersionText(props.fwVersion);
      const auto ddr = props.memSizes.find(LCL::DeviceMemoryType::DDR);
      // Shifting by 20 turns bytes into units of 1048576: 4294967296 becomes 4096.
      if (ddr != props.memSizes.end()) entry["Memory DRAM (MB)"] = static_cast<uint64_t>(ddr->second >> 20);
      const LCL::RuntimeStatus runtime = devices[i]->runtimeStatusGet();
      if (runtime.frequency_MHz) entry["IC Frequency (MHz)"] = *runtime.frequency_MHz;
      if (runtime.temperature_C) entry["IC Temperature (C)"] = *runtime.temperature_C;
    }
    status.push_back(std::move(entry));
  }

  const std::string text = status.dump();
  // Allocated with new[] to pair with the delete[] in freeDeviceStatus; the extra byte holds the
  // terminating zero.
  char* out = new char[text.size() + 1];
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void freeDeviceStatus(char* status) { delete[] status; }

}  // extern "C"
