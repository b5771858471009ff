#pragma once
// Helpers for the engine tests: load outcomes and a device stand-in.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IdleDevice.h"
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

using zqtest::IdleDevice;

}  // namespace enginetest
