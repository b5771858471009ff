#pragma once
// The process-wide owner of the accelerator device objects that the plug-in
// functions and the runtime agent use.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "LCL/AiDeviceIf.h"
#include "zq_m4r/DeviceTypes.h"

namespace LCL {

class AiDeviceManager {
 public:
  using DeviceList = std::vector<std::shared_ptr<AiDeviceIf>>;
  // Builds the device objects of one scan, in scan order.
  using Scanner = std::function<DeviceList()>;

  __attribute__((visibility("default"))) static AiDeviceManager instance;

  AiDeviceManager();
  ~AiDeviceManager();
  AiDeviceManager(const AiDeviceManager&) = delete;
  AiDeviceManager& operator=(const AiDeviceManager&) = delete;

  // Closes every listed device (also those others still hold) and scans again.
  void rescan();
  // The devices of one type, in scan order; scans first if no scan has completed.
  DeviceList deviceListGet(ZQ::DEVICE_TYPES type);
  // Like deviceListGet, keeping the k-th device of the type only when bit (k mod 64) is set.
  DeviceList deviceFindByMask(ZQ::DEVICE_TYPES type, uint64_t mask);

  // Replaces the scan; tests use it to stand in devices. The next list request scans.
  void scannerSet(Scanner scanner);

 private:
  std::recursive_mutex mutex_;
  Scanner scanner_;
  DeviceList devices_;
  bool scanned_ = false;
};

}  // namespace LCL
