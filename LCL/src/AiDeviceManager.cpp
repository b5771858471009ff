#include "LCL/AiDeviceManager.h"

#include <utility>

// The library unit registers the subsystem's trace groups at start-up.
#include "LCL/TraceGroups.h"

namespace LCL {

namespace {
// No accelerator scan yet: the machine shows no devices.
AiDeviceManager::DeviceList noDevices() { return {}; }
}  // namespace

AiDeviceManager AiDeviceManager::instance;

AiDeviceManager::AiDeviceManager() : scanner_(noDevices) {}

// Devices still held elsewhere live on until their last holder lets go.
AiDeviceManager::~AiDeviceManager() = default;

void AiDeviceManager::rescan() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  scanned_ = false;
  for (auto& device : devices_) device->close();
  devices_.clear();
  // On failure the devices built so far stay listed and the next request scans again.
  devices_ = scanner_();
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
  scanner_ = scanner ? std::move(scanner) : Scanner(noDevices);
  scanned_ = false;
}

}  // namespace LCL
