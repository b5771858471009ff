#pragma once
// Copies of model constant images in device DDR, keyed by the identifier the
// model compiler gives each model, so that switching back to a model is one
// move inside the device. Also remembers which model is at its working
// location now. No lock of its own: its callers hold the device lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "LCL/AiDeviceIf.h"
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

  // Puts the model at its working location (its region's address in the
  // firmware DMA view): a move from its DDR copy when it has one, else a send
  // from the host (then cached when DDR has room, the least recently used
  // models making it). Nothing when it is there already. Verified when asked
  // or traced. The region to use: the DDR copy, or the model's own.
  MemoryRegion ensureModelLoaded(const ModelDescriptor& model, double timeout_ms, bool verify);
  // Sends the model to its working location unless it is active, then copies
  // it into DDR; the entry, or the end when not cached.
  std::map<uint64_t, CacheEntry>::iterator loadToCache(const ModelDescriptor& model,
                                                       double timeout_ms);
  void loadFromCache(const CacheEntry& entry, double timeout_ms);
  // Reads back the DDR copy, then the working copy, and compares both with the image.
  void cacheVerify(const ModelDescriptor& model, const CacheEntry& entry, double timeout_ms);
  // No active model, every slot given back, no entries.
  void clear();

  uint64_t ddrBaseGet() const { return ddrBase_; }
  uint64_t activeIdGet() const { return activeId_; }
  // The next load of any model copies it to its working location again.
  void activeIdClear() { activeId_ = kNoModel; }

 private:
  // Compares a read-back copy with the image; false on a difference, each
  // traced (at most 10 looked at).
  bool matches(const uint8_t* expected, const std::vector<uint8_t>& read, const char* memory,
               uint64_t address) const;

  std::shared_ptr<TaviRPC> rpc_;
  MemoryAllocator* ddr_;
  uint64_t ddrBase_;
  std::map<uint64_t, CacheEntry> entries_;
  uint64_t activeId_ = kNoModel;
};

}  // namespace LCL
