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

namespace CDA {
class CDA_System;
}

namespace LCL {

class AiDeviceManager {
 public:
  using DeviceList = std::vector<std::shared_ptr<AiDeviceIf>>;
  // Builds the device objects of one scan, in scan order.
  using Scanner = std::function<DeviceList()>;

  __attribute__((visibility("default"))) static AiDeviceManager instance;

  AiDeviceManager();
  // Devices still held elsewhere live on until their last holder lets go.
  ~AiDeviceManager();
  AiDeviceManager(const AiDeviceManager&) = delete;
  AiDeviceManager& operator=(const AiDeviceManager&) = delete;

  // Closes every listed device (also those others still hold), replaces the
  // device scan and scans again. On failure the devices built so far stay
  // listed and the next list request scans again.
  void rescan();
  // The devices of one type, in scan order; scans first if no scan has completed.
  DeviceList deviceListGet(ZQ::DEVICE_TYPES type);
  // Like deviceListGet, keeping the k-th device of the type only when bit (k mod 64) is set.
  DeviceList deviceFindByMask(ZQ::DEVICE_TYPES type, uint64_t mask);

  // Replaces the machine's scan; tests use it to stand in devices. Null
  // brings the machine's scan back. The next list request scans.
  void scannerSet(Scanner scanner);

 private:
  std::recursive_mutex mutex_;
  std::unique_ptr<CDA::CDA_System> system_;  // null before the first scan
  DeviceList devices_;
  bool scanned_ = false;
  Scanner scanner_;
};

}  // namespace LCL
