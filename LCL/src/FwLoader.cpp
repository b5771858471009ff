/*
 * Picks the firmware loader for a device: type TAVI_1P1 gets one, others null.
 */
#include "LCL/FwLoader.h"

#include "LCL/Tavi1p1FwLoader.h"

namespace LCL {

std::unique_ptr<FwLoader> FwLoader::create(AiDeviceIf& device) {
  if (device.deviceTypeGet() == ZQ::TAVI_1P1) return std::make_unique<Tavi1p1FwLoader>(device);
  return nullptr;
}

}  // namespace LCL
