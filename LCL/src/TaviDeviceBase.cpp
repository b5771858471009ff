#include "LCL/TaviDeviceBase.h"

namespace LCL {

TaviDeviceBase::TaviDeviceBase(ZQ::DEVICE_TYPES type, size_t index) : type_(type), index_(index) {}

void TaviDeviceBase::initialize() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  initialized_ = true;
}

OpMode TaviDeviceBase::opModeGet() { return static_cast<OpMode>(mode_.load()); }

ZQ::DEVICE_TYPES TaviDeviceBase::deviceTypeGet() { return type_; }

// Under the lock: two first callers must not both initialise, and the copy
// must not see a re-initialisation half done.
DeviceProperties TaviDeviceBase::propertiesGet() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!initialized_) initialize();
  DeviceProperties p;
  p.type = type_;
  p.index = index_;
  p.memSizes = memSizes_;
  p.addressSpaces = addressSpaces_;
  p.fwVersion = fwVersion_;
  p.fwContextAddr = fwContextAddr_;
  p.description = description_;
  return p;
}

MemoryAllocator& TaviDeviceBase::memoryAllocatorGet(DeviceMemoryType type) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!initialized_) initialize();
  return allocators_.at(type);
}

}  // namespace LCL
