/*
 * Adapts the LCL device interface to a RegisterModel: 64-bit addresses are narrowed to 32 bits,
 * word counts become byte counts, and the call is passed on. Operation mode and device type get
 * fixed answers. Since initialize and close throw like the other operations that are not played, a
 * test uses the device straight after construction.
 */
#pragma once
// An accelerator device whose register and block accesses reach a register
// model, so command streams can run through LCLDeviceAdapter. Nothing else of
// the interface is played: those operations throw.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "LCL/AiDeviceIf.h"
#include "RegisterModel.h"

namespace zqtest::devif {

class ModelAiDevice : public LCL::AiDeviceIf {
 public:
  explicit ModelAiDevice(RegisterModel& model) : model_(model) {}

  void regWrite(uint64_t address, uint32_t value) override { model_.WriteRegister(narrow(address), value); }
  uint32_t regRead(uint64_t address) override { return model_.ReadRegister(narrow(address)); }
  void regBlockWrite(uint64_t address, const uint32_t* words, uint32_t count) override {
    // The model counts bytes, so 3 words go on as 12. It copies register words back out of the
    // bytes with memcpy, so the values survive whatever the host's byte order.
    model_.Write8(narrow(address), count * 4, reinterpret_cast<const uint8_t*>(words));
  }
  void regBlockRead(uint64_t address, uint32_t* words, uint32_t count) override {
    model_.Read8(narrow(address), count * 4, reinterpret_cast<uint8_t*>(words));
  }

  LCL::OpMode opModeGet() override { return LCL::OpMode::HARDWARE; }
  ZQ::DEVICE_TYPES deviceTypeGet() override { return ZQ::BIG_FPGA; }
  void initialize() override { unused("initialize"); }
  void close() override { unused("close"); }
  LCL::DeviceProperties propertiesGet() override { unused("propertiesGet"); }
  LCL::RuntimeStatus runtimeStatusGet() override { unused("runtimeStatusGet"); }
  bool ping() override { unused("ping"); }
  LCL::MemoryRegion ensureModelLoaded(const LCL::ModelDescriptor&, double, bool) override {
    unused("ensureModelLoaded");
  }
  void clearActiveModel() override { unused("clearActiveModel"); }
  void dataSend(const LCL::MemoryRegion&, const LCL::DataBuffer&, double) override { unused("dataSend"); }
  void dataReceive(const LCL::MemoryRegion&, LCL::DataBuffer&, double) override { unused("dataReceive"); }
  void dataMove(const LCL::MemoryRegion&, const LCL::MemoryRegion&, double) override { unused("dataMove"); }
  int processingStart(const LCL::MemoryRegion&, bool) override { unused("processingStart"); }
  LCL::ProcessingResult processingWait(int, double) override { unused("processingWait"); }
  LCL::MemoryAllocator& memoryAllocatorGet(LCL::DeviceMemoryType) override { unused("memoryAllocatorGet"); }
  bool firmwareLoad(const std::string&, const std::string&) override { unused("firmwareLoad"); }

 private:
  // Throws before the model sees the access, so nothing is logged or counted. A plain cast would
  // turn 0x100000010 into 0x10 and quietly hit the DDR window.
  static uint32_t narrow(uint64_t address) {
    if (address > UINT32_MAX) throw std::out_of_range("register double: address beyond 32 bits");
    return static_cast<uint32_t>(address);
  }
  // Being noreturn lets the overrides with a result call this without a return statement.
  [[noreturn]] static void unused(const char* op) {
    throw std::logic_error(std::string("register double: ") + op + " is not played");
  }

  // Held by reference: the model must outlive this device.
  RegisterModel& model_;
};

}  // namespace zqtest::devif
