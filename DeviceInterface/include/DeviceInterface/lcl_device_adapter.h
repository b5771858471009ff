#pragma once
// A Device over an accelerator device object: every access is forwarded to
// it. The adapter neither owns nor checks the device; its creator keeps the
// device alive while the adapter is used.

#include <cstdint>

#include "DeviceInterface/DeviceBase.h"
#include "LCL/AiDeviceIf.h"

class LCLDeviceAdapter : public Device {
 public:
  explicit LCLDeviceAdapter(LCL::AiDeviceIf* device) : device_(device) {}

  void Write8(uint32_t address, uint32_t length, const uint8_t* data) override;
  void Read8(uint32_t address, uint32_t length, uint8_t* data) override;
  void BypassWriteConfigRegs(uint32_t slice, uint32_t pe, uint32_t offset, uint32_t nwords,
                             const uint32_t* data) override;
  void WriteRegister(uint32_t address, uint32_t value) override;
  uint32_t ReadRegister(uint32_t address) override;

 private:
  LCL::AiDeviceIf* device_;
};
