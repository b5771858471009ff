#pragma once
// The host-side manager of one device memory: free blocks indexed by size (best
// fit) and by address (merging), and the allocations from oldest to newest (so
// the oldest can be evicted). Regions are handed out as shared handles; a
// region given back keeps its address and reports size 0.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LCL/MemoryRegion.h"

namespace LCL {

class MemoryAllocator {
 public:
  // No memory.
  MemoryAllocator() = default;
  MemoryAllocator(DeviceMemoryType type, size_t size, const std::vector<MemoryRegion>& reserved,
                  size_t alignment, uint64_t base);
  ~MemoryAllocator() = default;
  MemoryAllocator(const MemoryAllocator&) = delete;
  MemoryAllocator& operator=(const MemoryAllocator&) = delete;

  // Forgets every allocation (the regions handed out are left as they are) and
  // manages size bytes again, around the reserved regions.
  void init(DeviceMemoryType type, size_t size, const std::vector<MemoryRegion>& reserved,
            size_t alignment, uint64_t base);
  // Builds the free blocks around the reserved regions; sets the free capacity.
  void reserve(const std::vector<MemoryRegion>& reserved);

  // Null when nothing fits (and for 0 bytes). evict: free the oldest
  // allocations until the request fits. SIZE_MAX asks for the largest block.
  MemoryRegionPtr alloc(size_t size, bool evict);
  // (Re)allocates region to size bytes; on failure region becomes null.
  bool realloc(MemoryRegionPtr& region, size_t size, bool evict);
  // Gives back the part of the region beyond size; 0 frees it.
  void shrink(const MemoryRegionPtr& region, size_t size);
  void free(const MemoryRegionPtr& region);
  void freeAll();

  size_t largestFree();
  size_t totalFree();
  // Both free indexes describe the same blocks and the live allocations plus
  // the free blocks make up the free capacity. A diagnostic.
  bool check();

  // One free block in both indexes.
  void blockAdd(uint64_t offset, size_t size);
  void blockRemove(uint64_t offset, size_t size);

  DeviceMemoryType typeGet() const { return type_; }
  size_t totalGet() const { return total_; }
  size_t freeCapacityGet() const { return freeCapacity_; }
  size_t alignmentGet() const { return alignment_; }
  uint64_t baseGet() const { return base_; }
  // The free blocks (offset, size) in address order, for diagnostics.
  std::vector<std::pair<uint64_t, size_t>> freeBlocksGet();

 private:
  using BySize = std::multimap<size_t, uint64_t>;
  struct AddrEntry {
    size_t size;
    BySize::iterator bySize;  // the same block in the size index
  };
  using Order = std::list<MemoryRegionPtr>;

  // Rounded to the alignment; false when rounding up leaves size_t.
  bool roundUp(size_t size, size_t* rounded) const;
  size_t roundDown(uint64_t value) const;
  // Gives back [offset, offset + size rounded up), merged with the free
  // blocks it touches or overlaps; never shortens one.
  void mergeFree(uint64_t offset, size_t size);
  void orderAppend(const MemoryRegionPtr& region);
  void orderRemove(const MemoryRegion* region);
  void freeLocked(const MemoryRegionPtr& region);

  DeviceMemoryType type_ = static_cast<DeviceMemoryType>(~uint32_t{0});
  size_t total_ = 0;
  size_t freeCapacity_ = 0;
  size_t alignment_ = 1;
  uint64_t base_ = 0;  // the memory's address base, for reference: regions hold offsets
  BySize bySize_;      // among equal sizes, the block entered first comes first
  std::map<uint64_t, AddrEntry> byAddr_;
  // The allocation order, oldest first, with each region's place in it so
  // that freeing is no search.
  Order allocations_;
  std::unordered_map<const MemoryRegion*, Order::iterator> orderIndex_;
  std::recursive_mutex mutex_;
};

}  // namespace LCL
