#pragma once
// What every accelerator device keeps: its lock, mode, identity, memories and
// their allocators, and what its firmware context told it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "LCL/AiDeviceIf.h"
#include "LCL/MemoryAllocator.h"

namespace LCL {

class TaviDeviceBase : public AiDeviceIf {
 public:
  // Closed and not initialised until a derived class opens it.
  TaviDeviceBase(ZQ::DEVICE_TYPES type, size_t index);

  // Only marks the device initialised.
  void initialize() override;
  OpMode opModeGet() override;
  // Initialises the device when needed, then a copy of what it knows.
  DeviceProperties propertiesGet() override;
  ZQ::DEVICE_TYPES deviceTypeGet() override;
  // Initialises the device when needed; a memory without an allocator is the
  // map's out-of-range exception.
  MemoryAllocator& memoryAllocatorGet(DeviceMemoryType type) override;

 protected:
  void opModeSet(OpMode mode) { mode_.store(static_cast<uint32_t>(mode)); }

  // The device lock: data, processing, status, close and firmware operations
  // hold it, and so does each poll of a wait.
  std::recursive_mutex mutex_;
  // Read without the lock (register access refuses a closed device).
  std::atomic<uint32_t> mode_{static_cast<uint32_t>(OpMode::CLOSED)};
  ZQ::DEVICE_TYPES type_;
  uint64_t index_;
  std::map<DeviceMemoryType, size_t> memSizes_;
  std::map<uint64_t, uint64_t> addressSpaces_;  // BAR index to size
  uint64_t fwVersion_ = 0;
  uint64_t fwContextAddr_ = 0;
  std::string description_;
  std::map<DeviceMemoryType, MemoryAllocator> allocators_;
  bool initialized_ = false;
  uint64_t ddrBase_ = 0;  // device DDR in the firmware's DMA view
};

}  // namespace LCL
