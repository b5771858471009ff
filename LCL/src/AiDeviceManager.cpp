#include "LCL/AiDeviceManager.h"

#include <utility>

#include "LCL/TaviDevicePcie_1p1.h"
#include "LCL/TaviDevicePcie_BigFpga.h"
#include "cda/cda_interface_class.h"
// The library unit registers the subsystem's trace groups at start-up.
#include "LCL/TraceGroups.h"

namespace LCL {

namespace {

// The device class of each scanned type; none for the others.
std::shared_ptr<AiDeviceIf> deviceMake(ZQ::DEVICE_TYPES type, size_t index,
                                       CDA::CDA_Device&& handle) {
  switch (type) {
    case ZQ::BIG_FPGA:
      return std::make_shared<TaviDevicePcie_BigFpga_1>(type, index, std::move(handle));
    case ZQ::TAVI:
      return std::make_shared<TaviDevicePcie_1>(type, index, std::move(handle));
    case ZQ::BIG_FPGA_1P1:
      return std::make_shared<TaviDevicePcie_BigFpga_1p1>(type, index, std::move(handle));
    case ZQ::TAVI_1P1:
      return std::make_shared<TaviDevicePcie_1p1>(type, index, std::move(handle));
    default:
      return nullptr;
  }
}

}  // namespace

AiDeviceManager AiDeviceManager::instance;

AiDeviceManager::AiDeviceManager() = default;

// The devices go before the scan whose sessions their handles hold.
AiDeviceManager::~AiDeviceManager() {
  devices_.clear();
  system_.reset();
}

void AiDeviceManager::rescan() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  scanned_ = false;
  for (auto& device : devices_) device->close();
  devices_.clear();
  // The old scan's sessions end before a new scan starts: one of them may
  // unload the driver it loaded.
  system_.reset();
  system_ = std::make_unique<CDA::CDA_System>();
  if (scanner_) {
    devices_ = scanner_();
  } else {
    for (int t = ZQ::DEV_TYPE_MIN; t < ZQ::DEV_TYPE_CNT; ++t) {
      const auto type = static_cast<ZQ::DEVICE_TYPES>(t);
      const size_t count = system_->deviceCountGet(type);
      for (size_t i = 0; i < count; ++i)
        if (auto device = deviceMake(type, i, system_->deviceGet(type, i)))
          devices_.push_back(std::move(device));
    }
  }
  scanned_ = true;
}

AiDeviceManager::DeviceList AiDeviceManager::deviceListGet(ZQ::DEVICE_TYPES type) {
  return deviceFindByMask(type, ~uint64_t{0});
}

AiDeviceManager::DeviceList AiDeviceManager::deviceFindByMask(ZQ::DEVICE_TYPES type,
                                                              uint64_t mask) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!scanned_) rescan();
  DeviceList found;
  unsigned k = 0;
  for (const auto& device : devices_) {
    if (device->deviceTypeGet() != type) continue;
    if (mask & (uint64_t{1} << (k % 64))) found.push_back(device);
    ++k;
  }
  return found;
}

void AiDeviceManager::scannerSet(Scanner scanner) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  scanner_ = std::move(scanner);
  scanned_ = false;
}

}  // namespace LCL
