#pragma once
// Copies of model constant images in device DDR, keyed by the identifier the
// model compiler gives each model, so that switching back to a model is one
// move inside the device. Also remembers which model is at its working
// location now. No lock of its own: its callers hold the device lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "LCL/MemoryAllocator.h"
#include "LCL/MemoryRegion.h"
#include "LCL/TaviRPC.h"

namespace LCL {

class ModelCache {
 public:
  static constexpr uint64_t kNoModel = ~uint64_t{0};

  struct CacheEntry {
    uint64_t id = 0;
    uint64_t workAddr = 0;  // device address in the firmware DMA view
    uint64_t size = 0;
    MemoryRegionPtr slot;   // a region of the DDR allocator
    std::chrono::system_clock::time_point lastUsed{};  // 0 until first used
  };

  // ddr is the device's DDR allocator (not owned); ddrBase addresses DDR in
  // the firmware DMA view.
  ModelCache(std::shared_ptr<TaviRPC> rpc, MemoryAllocator* ddr, uint64_t ddrBase);
  // Gives every slot back.
  ~ModelCache();
  ModelCache(const ModelCache&) = delete;
  ModelCache& operator=(const ModelCache&) = delete;

  // No active model, every slot given back, no entries.
  void clear();

  uint64_t ddrBaseGet() const { return ddrBase_; }
  uint64_t activeIdGet() const { return activeId_; }
  // The next load of any model copies it to its working location again.
  void activeIdClear() { activeId_ = kNoModel; }

 private:
  std::shared_ptr<TaviRPC> rpc_;
  MemoryAllocator* ddr_;
  uint64_t ddrBase_;
  std::map<uint64_t, CacheEntry> entries_;
  uint64_t activeId_ = kNoModel;
};

}  // namespace LCL
