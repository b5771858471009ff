#pragma once
// A device whose register operations reach a register memory view (as a
// card's BAR would) and are recorded in call order; everything else idles.
// For code that only drives registers, such as the firmware loader.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "IdleDevice.h"
#include "RegisterMemory.h"
#include "Utilities/ErrorHandling.h"

namespace zqtest {

struct RegisterAccess {
  char op;  // 'R' or 'W'
  uint64_t address;
  uint32_t value;
  bool operator==(const RegisterAccess&) const = default;
};

inline std::string toString(const RegisterAccess& a) {
  return fmt::format("{} {:08x} {:08x}", a.op, a.address, a.value);
}

inline std::vector<RegisterAccess> writesIn(const std::vector<RegisterAccess>& accesses) {
  std::vector<RegisterAccess> found;
  for (const auto& a : accesses)
    if (a.op == 'W') found.push_back(a);
  return found;
}

class RegisterDevice : public IdleDevice {
 public:
  explicit RegisterDevice(RegisterMemory& memory, ZQ::DEVICE_TYPES type = ZQ::TAVI_1P1)
      : memory_(memory), type_(type) {}

  std::vector<RegisterAccess> accesses;

  std::vector<RegisterAccess> writes() const { return writesIn(accesses); }
  size_t readsOf(uint64_t address) const {
    size_t n = 0;
    for (const auto& a : accesses) n += a.op == 'R' && a.address == address;
    return n;
  }

  void regWrite(uint64_t address, uint32_t value) override {
    check(address);
    accesses.push_back({'W', address, value});
    memory_.store(address, value);
  }
  uint32_t regRead(uint64_t address) override {
    check(address);
    const uint32_t value = memory_.load(address);
    accesses.push_back({'R', address, value});
    return value;
  }

  ZQ::DEVICE_TYPES deviceTypeGet() override { return type_; }

 private:
  // As the device handle refuses an address outside every BAR window.
  void check(uint64_t address) const {
    if (!memory_.contains(address & ~uint64_t{3}))
      ZQ_ERROR(
          ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::NOT_SUPPORTED,
          fmt::format("TAVI_1P1[ #0, bus 3, dev 0 ]: device address 0x{:x} is not mapped to BAR",
                      address));
  }

  RegisterMemory& memory_;
  ZQ::DEVICE_TYPES type_;
};

}  // namespace zqtest
