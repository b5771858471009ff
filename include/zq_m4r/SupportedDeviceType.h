#pragma once
// One row of the supported-device table. Hosts index the table returned by
// getSupportedDeviceTypes directly, so the layout is fixed.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZQ {

struct SupportedDeviceType {
  std::string runtime_agent;  // "M4R"
  std::string device_type;    // "CPU", "TAVI", ...
  int32_t count = 0;          // devices of that type
  uint8_t flag = 0;           // 1 in the CPU row
  alignas(void*) uint8_t reserved[32] = {};
};

#if defined(__LP64__) && defined(__GLIBCXX__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(SupportedDeviceType, runtime_agent) == 0);
static_assert(offsetof(SupportedDeviceType, device_type) == 32);
static_assert(offsetof(SupportedDeviceType, count) == 64);
static_assert(offsetof(SupportedDeviceType, flag) == 68);
static_assert(offsetof(SupportedDeviceType, reserved) == 72);
static_assert(sizeof(SupportedDeviceType) == 104);
#pragma GCC diagnostic pop
#endif

}  // namespace ZQ
