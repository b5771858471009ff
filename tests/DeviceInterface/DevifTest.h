#pragma once
// Helpers of the register-level device interface tests.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "DeviceInterface/DeviceBase.h"
#include "DeviceInterface/HW_ADR.h"
#include "ErrorText.h"

namespace zqtest::devif {

// Sets the address-map switch for a scope.
class AddressMap {
 public:
  explicit AddressMap(int value) : saved_(g_aiss_addr) { g_aiss_addr = value; }
  ~AddressMap() { g_aiss_addr = saved_; }

 private:
  int saved_;
};

// The first line (severity and code text) and the location's file of an
// error text, "[ERROR]Incorrect value|TaviDevice.cpp".
inline std::string codeAndFile(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string first = text.substr(0, text.find('\n'));
  const std::string last = text.substr(text.rfind('\n') + 1);
  return first + "|" + last.substr(0, last.find(':'));
}

// Runs f; returns the whole text of the ZQException it throws ("" when none).
template <typename F>
std::string textOf(F&& f) {
  try {
    f();
  } catch (const ZQException& e) {
    return e.what();
  }
  return std::string();
}

// A Device without a map: logs every access in the register model's format
// and answers reads from a script (then with a fixed value).
class ScriptedDevice : public Device {
 public:
  std::deque<uint32_t> reads;
  uint32_t otherwise = 0;
  std::string log;

  void Write8(uint32_t address, uint32_t length, const uint8_t*) override {
    log += fmt::format("W8 {:#010x} {}\n", address, length);
  }
  void Read8(uint32_t address, uint32_t length, uint8_t* data) override {
    log += fmt::format("R8 {:#010x} {}\n", address, length);
    if (length) std::memset(data, 0, length);
  }
  void BypassWriteConfigRegs(uint32_t slice, uint32_t pe, uint32_t offset, uint32_t nwords,
                             const uint32_t*) override {
    log += fmt::format("CFG {}.{} offset {} words {}\n", slice, pe, offset, nwords);
  }
  void WriteRegister(uint32_t address, uint32_t value) override {
    log += fmt::format("W {:#010x} {:#x}\n", address, value);
  }
  uint32_t ReadRegister(uint32_t address) override {
    uint32_t value = otherwise;
    if (!reads.empty()) {
      value = reads.front();
      reads.pop_front();
    }
    log += fmt::format("R {:#010x} {:#x}\n", address, value);
    return value;
  }
};

}  // namespace zqtest::devif
