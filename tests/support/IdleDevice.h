/*
 * Answers the whole device interface with constants and keeps no state, so calls work in any order
 * and none affects a later one. Transfers and register writes are dropped. A derived device
 * overrides just the operations it needs, as RegisterDevice does for register access.
 */
#pragma once
// A device in hardware mode that does nothing: for loading models that have
// device batches, where no device operation is called (engine tests, fuzzing).

#include <stdexcept>
#include <string>

#include "LCL/AiDeviceIf.h"

namespace zqtest {

class IdleDevice : public LCL::AiDeviceIf {
 public:
  void initialize() override {}
  LCL::OpMode opModeGet() override { return LCL::OpMode::HARDWARE; }
  void close() override {}
  LCL::DeviceProperties propertiesGet() override { return {}; }
  ZQ::DEVICE_TYPES deviceTypeGet() override { return ZQ::TAVI; }
  LCL::RuntimeStatus runtimeStatusGet() override { return {}; }
  bool ping() override { return true; }
  // Hands back the region the descriptor already carries; nothing is allocated or loaded for it.
  LCL::MemoryRegion ensureModelLoaded(const LCL::ModelDescriptor& m, double, bool) override { return m.region; }
  void clearActiveModel() override {}
  void dataSend(const LCL::MemoryRegion&, const LCL::DataBuffer&, double) override {}
  // The buffer is left untouched, so a caller reading it afterwards sees its own earlier bytes.
  void dataReceive(const LCL::MemoryRegion&, LCL::DataBuffer&, double) override {}
  void dataMove(const LCL::MemoryRegion&, const LCL::MemoryRegion&, double) override {}
  int processingStart(const LCL::MemoryRegion&, bool) override { return 0; }
  LCL::ProcessingResult processingWait(int ticket, double) override { return {ticket, {}, 0.0}; }
  // With no allocator to bind the returned reference to, throwing is the way out for every memory
  // type.
  LCL::MemoryAllocator& memoryAllocatorGet(LCL::DeviceMemoryType) override { throw std::out_of_range("map::at"); }
  void regWrite(uint64_t, uint32_t) override {}
  uint32_t regRead(uint64_t) override { return 0; }
  void regBlockWrite(uint64_t, const uint32_t*, uint32_t) override {}
  void regBlockRead(uint64_t, uint32_t*, uint32_t) override {}
  bool firmwareLoad(const std::string&, const std::string&) override { return false; }
};

}  // namespace zqtest
