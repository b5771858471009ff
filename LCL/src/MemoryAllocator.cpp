/*
 * Hands out aligned ranges of one device memory by best fit. Free blocks sit in two indexes, by
 * size for the search and by address for joining neighbours, and a block is entered in both or
 * removed from both. Live regions sit in a list, oldest first, and eviction frees from its front.
 * init clears the state and lets reserve turn the gaps between reserved ranges into free blocks;
 * the other methods then move ranges between the two sides. The mutex is recursive because these
 * methods call one another while holding it.
 */
#include "LCL/MemoryAllocator.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "LCL/TraceGroups.h"

namespace LCL {

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Caps at the largest value, so a range running past the 64-bit end does not wrap round to a low
// address.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }
}  // namespace

MemoryAllocator::MemoryAllocator(DeviceMemoryType type, size_t size,
                                 const std::vector<MemoryRegion>& reserved, size_t alignment,
                                 uint64_t base) {
  init(type, size, reserved, alignment, base);
}

// Regions handed out earlier leave the records but keep their size, so a holder must not free one
// into the new layout.
void MemoryAllocator::init(DeviceMemoryType type, size_t size,
                           const std::vector<MemoryRegion>& reserved, size_t alignment,
                           uint64_t base) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  allocations_.clear();
  orderIndex_.clear();
  bySize_.clear();
  byAddr_.clear();
  type_ = type;
  total_ = size;
  // The rounding divides by the alignment, so 0 becomes 1, which rounds nothing.
  alignment_ = alignment == 0 ? 1 : alignment;
  base_ = base;
  reserve(reserved);
}

// Walks the sorted regions and adds each gap between them as a free block. With alignment 16 and
// 128 bytes in total, a region of 10 bytes at 20 covers 16 to 32, which leaves blocks of 16 bytes
// at 0 and 96 at 32, a capacity of 112.
void MemoryAllocator::reserve(const std::vector<MemoryRegion>& reserved) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<MemoryRegion> sorted(reserved);
  std::stable_sort(sorted.begin(), sorted.end());
  uint64_t cursor = 0;
  size_t added = 0;
  for (const MemoryRegion& r : sorted) {
    if (cursor >= total_) break;
    if (r.size == 0) continue;
    const uint64_t start = roundDown(r.addr);
    // The end is rounded up on its own: an unaligned start must not pull the
    // reserved range's end below the region's end.
    uint64_t end = saturatingAdd(r.addr, r.size);
    end = end % alignment_ == 0 ? end : saturatingAdd(roundDown(end), alignment_);
    if (start > cursor) {
      const size_t length = std::min<uint64_t>(start, total_) - cursor;
      blockAdd(cursor, length);
      added += length;
    }
    // The cursor does not move back, so a region nested in an earlier one cannot reopen part of
    // it.
    cursor = std::max(cursor, end);
  }
  if (cursor < total_) {
    blockAdd(cursor, total_ - cursor);
    added += total_ - cursor;
  }
  freeCapacity_ = added;
}

MemoryRegionPtr MemoryAllocator::alloc(size_t size, bool evict) {
  ZQ_TRACE_SCOPE(LCL_Allocator, 2, "LCL_Allocator::MemoryAllocator::alloc");
  MemoryRegionPtr region;
  realloc(region, size, evict);
  return region;
}

// Resizes in place only when the present size exceeds the rounded new one. Otherwise the old range
// is freed first, so the region may move, even at an equal size, and a failure leaves the handle
// null with the old range gone. The region object is reused, so other holders of the pointer see
// the new place.
bool MemoryAllocator::realloc(MemoryRegionPtr& region, size_t size, bool evict) {
  ZQ_TRACE_SCOPE(LCL_Allocator, 2, "LCL_Allocator::MemoryAllocator::realloc");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The largest size_t value asks for the biggest free block, measured before the region's old
  // range is freed.
  if (size == std::numeric_limits<size_t>::max()) size = largestFree();
  size_t n = 0;
  // A size that cannot be rounded up is larger than any memory.
  const bool fits = roundUp(size, &n) && n <= total_;

  if (region && region->size != 0) {
    if (fits && region->size > n) {
      shrink(region, size);
      return true;
    }
    freeLocked(region);
    region->addr = 0;
  }
  if (!fits) {
    region = nullptr;
    return false;
  }
  if (n == 0) {  // nothing to record
    region = nullptr;
    return true;
  }

  // The first block in size order that holds n bytes is the tightest fit.
  auto best = bySize_.lower_bound(n);
  while (best == bySize_.end()) {
    if (!evict || allocations_.empty()) {
      region = nullptr;
      return false;
    }
    // A copy of the pointer, since free erases the list entry. Several rounds may be needed until
    // the freed ranges join into one block that is large enough.
    const MemoryRegionPtr oldest = allocations_.front();
    free(oldest);
    best = bySize_.lower_bound(n);
  }
  const uint64_t offset = best->second;
  const size_t blockSize = best->first;
  blockRemove(offset, blockSize);
  if (blockSize > n) blockAdd(offset + n, blockSize - n);

  if (!region) region = std::make_shared<MemoryRegion>();
  region->type = type_;
  region->addr = offset;
  // The requested size is recorded, not the rounded one; freeing, shrinking and check round it up
  // again to find the range it occupies.
  region->size = size;
  orderAppend(region);
  return true;
}

// Gives back the tail and leaves the address alone. With alignment 16, going from 100 bytes to 40
// keeps 48 of the 112 occupied and frees 64 at addr + 48.
void MemoryAllocator::shrink(const MemoryRegionPtr& region, size_t size) {
  ZQ_TRACE_SCOPE(LCL_Allocator, 2, "LCL_Allocator::MemoryAllocator::shrink");
  if (!region) return;
  size_t n = 0;
  if (!roundUp(size, &n)) return;  // larger than any region
  if (n == 0) {
    free(region);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (region->size <= n) return;
  size_t occupied = 0;
  roundUp(region->size, &occupied);
  mergeFree(region->addr + n, occupied - n);
  region->size = size;
}

void MemoryAllocator::free(const MemoryRegionPtr& region) {
  ZQ_TRACE_SCOPE(LCL_Allocator, 2, "LCL_Allocator::MemoryAllocator::free");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  freeLocked(region);
}

void MemoryAllocator::freeAll() {
  ZQ_TRACE_SCOPE(LCL_Allocator, 2, "LCL_Allocator::MemoryAllocator::freeAll");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const MemoryRegionPtr& region : allocations_) {
    mergeFree(region->addr, region->size);
    // Holders may keep their handles; size 0 marks the range as gone, so a later free of one
    // returns nothing twice.
    region->size = 0;
  }
  allocations_.clear();
  orderIndex_.clear();
}

size_t MemoryAllocator::largestFree() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return bySize_.empty() ? 0 : bySize_.rbegin()->first;
}

size_t MemoryAllocator::totalFree() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  size_t sum = 0;
  for (const auto& [offset, entry] : byAddr_) sum += entry.size;
  return sum;
}

// Tests that both indexes describe the same blocks and that occupied plus free bytes still equal
// the capacity reserve counted. It changes nothing.
bool MemoryAllocator::check() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (bySize_.size() != byAddr_.size()) return false;
  for (const auto& [size, offset] : bySize_) {
    const auto it = byAddr_.find(offset);
    if (it == byAddr_.end() || it->second.size != size) return false;
  }
  size_t used = 0;
  for (const MemoryRegionPtr& region : allocations_) {
    size_t occupied = 0;
    if (!roundUp(region->size, &occupied)) return false;
    used += occupied;
  }
  return used + totalFree() == freeCapacity_;
}

// Does not join neighbours; mergeFree does that before calling it. The stored iterator lets a
// removal erase exactly this block among others of equal size.
void MemoryAllocator::blockAdd(uint64_t offset, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (size == 0) return;
  const auto bySize = bySize_.emplace(size, offset);
  byAddr_.insert_or_assign(offset, AddrEntry{size, bySize});
}

// An offset or size that matches no free block is ignored, which leaves both indexes unchanged.
void MemoryAllocator::blockRemove(uint64_t offset, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = byAddr_.find(offset);
  if (it == byAddr_.end() || it->second.size != size) return;
  bySize_.erase(it->second.bySize);
  byAddr_.erase(it);
}

std::vector<std::pair<uint64_t, size_t>> MemoryAllocator::freeBlocksGet() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::pair<uint64_t, size_t>> blocks;
  blocks.reserve(byAddr_.size());
  for (const auto& [offset, entry] : byAddr_) blocks.emplace_back(offset, entry.size);
  return blocks;
}

// With alignment 16, 20 becomes 32. When the result would overflow it returns false and leaves the
// output untouched.
bool MemoryAllocator::roundUp(size_t size, size_t* rounded) const {
  const size_t rest = size % alignment_;
  if (rest == 0) {
    *rounded = size;
    return true;
  }
  const size_t pad = alignment_ - rest;
  if (size > std::numeric_limits<size_t>::max() - pad) return false;
  *rounded = size + pad;
  return true;
}

size_t MemoryAllocator::roundDown(uint64_t value) const { return value - value % alignment_; }

// Returns a range to the free side, joined with what it touches. Freeing 16 bytes at 16 between
// free blocks 0 to 16 and 32 to 48 gives one block of 48 at 0. Size 0 does nothing, which makes a
// repeated free harmless to the indexes.
void MemoryAllocator::mergeFree(uint64_t offset, size_t size) {
  size_t z = 0;
  if (!roundUp(size, &z)) z = roundDown(size);
  if (z == 0) return;
  uint64_t lo = offset;
  uint64_t hi = saturatingAdd(offset, z);
  const auto eraseBlock = [this](std::map<uint64_t, AddrEntry>::iterator it) {
    bySize_.erase(it->second.bySize);
    return byAddr_.erase(it);
  };
  // Only the block just before the offset can reach it from below, as free blocks do not overlap;
  // one starting at the offset itself is left to the loop.
  auto next = byAddr_.lower_bound(offset);
  if (next != byAddr_.begin()) {
    const auto prev = std::prev(next);
    const uint64_t prevEnd = prev->first + prev->second.size;
    if (offset <= prevEnd) {
      lo = prev->first;
      hi = std::max(hi, prevEnd);
      eraseBlock(prev);
    }
  }
  // Every block the range touches or covers joins; a block reaching past the
  // range keeps its end.
  while (next != byAddr_.end() && next->first <= hi) {
    hi = std::max(hi, next->first + next->second.size);
    next = eraseBlock(next);
  }
  blockAdd(lo, hi - lo);
}

// Removing first keeps one entry per region and makes a region that was placed again the newest.
// The list's own reference keeps the object alive, so its raw address stays a unique key.
void MemoryAllocator::orderAppend(const MemoryRegionPtr& region) {
  orderRemove(region.get());
  allocations_.push_back(region);
  orderIndex_[region.get()] = std::prev(allocations_.end());
}

void MemoryAllocator::orderRemove(const MemoryRegion* region) {
  const auto it = orderIndex_.find(region);
  if (it == orderIndex_.end()) return;
  allocations_.erase(it->second);
  orderIndex_.erase(it);
}

// The range is merged before the size is cleared, because mergeFree needs that size to know how
// much to return.
void MemoryAllocator::freeLocked(const MemoryRegionPtr& region) {
  if (!region) return;
  MemoryRegion* const r = region.get();
  mergeFree(r->addr, r->size);
  r->size = 0;
  // Last: the handle may be the order's own entry.
  orderRemove(r);
}

}  // namespace LCL
