#pragma once
// Helpers for the engine tests: load outcomes and a device stand-in.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LCL/AiDeviceIf.h"
#include "Utilities/ErrorHandling.h"

namespace enginetest {

// What a failed construction reported: the record's code and its message line.
struct LoadError {
  bool thrown = false;
  ZQ::ZQErrorID code = ZQ::ZQErrorID::NO_ERROR;
  std::string message;
};

LoadError loadError(const std::vector<uint8_t>& image, std::shared_ptr<LCL::AiDeviceIf> device = nullptr);
LoadError loadError(const uint8_t* image, size_t size, std::shared_ptr<LCL::AiDeviceIf> device = nullptr);

// A device in hardware mode that does nothing; loading looks at none of it.
class IdleDevice : public LCL::AiDeviceIf {
 public:
  void initialize() override {}
  LCL::OpMode opModeGet() override { return LCL::OpMode::HARDWARE; }
  void close() override {}
  LCL::DeviceProperties propertiesGet() override { return {}; }
  ZQ::DEVICE_TYPES deviceTypeGet() override { return ZQ::TAVI; }
  LCL::RuntimeStatus runtimeStatusGet() override { return {}; }
  bool ping() override { return true; }
  LCL::MemoryRegion ensureModelLoaded(const LCL::ModelDescriptor& m, double, bool) override { return m.region; }
  void clearActiveModel() override {}
  void dataSend(const LCL::MemoryRegion&, const LCL::DataBuffer&, double) override {}
  void dataReceive(const LCL::MemoryRegion&, LCL::DataBuffer&, double) override {}
  void dataMove(const LCL::MemoryRegion&, const LCL::MemoryRegion&, double) override {}
  int processingStart(const LCL::MemoryRegion&, bool) override { return 0; }
  LCL::ProcessingResult processingWait(int ticket, double) override { return {ticket, {}, 0.0}; }
  LCL::MemoryAllocator& memoryAllocatorGet(LCL::DeviceMemoryType) override { throw std::out_of_range("map::at"); }
  void regWrite(uint64_t, uint32_t) override {}
  uint32_t regRead(uint64_t) override { return 0; }
  void regBlockWrite(uint64_t, const uint32_t*, uint32_t) override {}
  void regBlockRead(uint64_t, uint32_t*, uint32_t) override {}
  bool firmwareLoad(const std::string&, const std::string&) override { return false; }
};

}  // namespace enginetest
