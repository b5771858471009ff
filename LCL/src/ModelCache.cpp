/*
 * Keeps copies of models in device DDR, so that switching back to one takes a move inside the
 * device instead of a transfer from the host. activeId_ names the model last made ready at its
 * working address. A request for that model moves nothing if it is cached; another cached model is
 * moved back from its slot, and an unknown one is sent by the host and then copied into a slot,
 * pushing out the least recently used if space is short. Nothing here takes a lock, so calls must
 * be serialised by the caller.
 */
#include "LCL/ModelCache.h"

#include <algorithm>
#include <utility>

#include "LCL/TraceGroups.h"
#include "Utilities/ErrorHandling.h"

namespace LCL {

namespace {
// Moves inside the device take multiples of 16 only.
constexpr uint64_t kMoveAlignment = 16;
// The comparison also stops at this count, so later differences are not looked for.
constexpr int kMismatchesShown = 10;
}  // namespace

// The allocator is held by plain pointer and may be null, which turns caching off. ddrBase is
// added only when the host reads a slot back.
ModelCache::ModelCache(std::shared_ptr<TaviRPC> rpc, MemoryAllocator* ddr, uint64_t ddrBase)
    : rpc_(std::move(rpc)), ddr_(ddr), ddrBase_(ddrBase) {}

// Frees slots through the allocator, which must therefore outlive the cache.
ModelCache::~ModelCache() { clear(); }

// Dropping the entries alone would not release the slots, since the allocator holds references of
// its own. Without an active model, the next request has to load again.
void ModelCache::clear() {
  ZQ_TRACE_SCOPE(LCL_ModelCache, 2, "LCL_ModelCache::clear");
  activeId_ = kNoModel;
  if (ddr_ != nullptr)
    for (const auto& [id, entry] : entries_) ddr_->free(entry.slot);
  entries_.clear();
}

// Returns the DDR slot of a cached model, or the model's own region when it could not be cached.
MemoryRegion ModelCache::ensureModelLoaded(const ModelDescriptor& model, double timeout_ms,
                                           bool verify) {
  ZQ_TRACE_SCOPE(LCL_ModelCache, 2, "LCL_ModelCache::ensureModelLoaded");
  auto it = entries_.find(model.id);
  if (it != entries_.end() && it->second.slot) {
    if (model.id != activeId_) loadFromCache(it->second, timeout_ms);
  } else {
    it = loadToCache(model, timeout_ms);
  }
  // Verification works from the entry's slot and size, so an uncached model is not verified.
  const bool cached = it != entries_.end();
  if (cached && (verify || __zq_trace_LCL_ModelCacheVerification > 0))
    cacheVerify(model, it->second, timeout_ms);
  activeId_ = model.id;
  if (!cached) return model.region;
  it->second.lastUsed = std::chrono::system_clock::now();
  return MemoryRegion(DeviceMemoryType::DDR, it->second.slot->addr, it->second.slot->size);
}

// Fills the working memory first and copies from there to DDR, so even when this returns end() the
// model is in place. An uncached model that is still active skips the host transfer on its next
// request but tries again for a slot.
std::map<uint64_t, ModelCache::CacheEntry>::iterator ModelCache::loadToCache(
    const ModelDescriptor& model, double timeout_ms) {
  ZQ_TRACE_SCOPE(LCL_ModelCache, 2, "LCL_ModelCache::loadToCache");
  const uint64_t size = model.region.size;
  const uint64_t work = model.region.addr;
  if (model.id != activeId_)
    rpc_->hostTransfer(TaviRPC::Direction::SEND, const_cast<uint8_t*>(model.data), size, work,
                       timeout_ms);
  if (ddr_ == nullptr || ddr_->totalGet() == 0) return entries_.end();
  // A copy that can never move back is no copy, and one that can never fit
  // would only make every other model leave: such a model stays uncached.
  if (size == 0 || size > ddr_->totalGet() || size % kMoveAlignment != 0 || work % kMoveAlignment != 0)
    return entries_.end();
  // The allocator must not evict on its own: it would free a slot whose entry stays in the map.
  // The loop below removes slot and entry together, one model a round, until the size fits or no
  // entry is left.
  MemoryRegionPtr slot = ddr_->alloc(size, false);
  while (!slot) {
    if (entries_.empty()) {
      ZQ_TRACE_MSG(LCL_ModelCache, 2, "LCL_ModelCache::loadToCache : cache_fail", "0x%zx",
                   static_cast<size_t>(size));
      return entries_.end();
    }
    // The least recently used; among equal times the smallest identifier,
    // which comes first in the map.
    auto victim = entries_.begin();
    for (auto e = entries_.begin(); e != entries_.end(); ++e)
      if (e->second.lastUsed < victim->second.lastUsed) victim = e;
    ddr_->free(victim->second.slot);
    entries_.erase(victim);
    slot = ddr_->alloc(size, false);
  }
  // The slot's device address: the DDR allocator's base is 0.
  try {
    rpc_->dataMove(size, work, slot->addr, timeout_ms);
  } catch (...) {
    // No entry owns the slot yet, so clear would not find it and its space would stay taken.
    ddr_->free(slot);
    throw;
  }
  ZQ_TRACE_MSG(LCL_ModelCache, 2, "LCL_ModelCache::loadToCache : cache_add", "@0x%llx: 0x%zx",
               static_cast<unsigned long long>(slot->addr), static_cast<size_t>(size));
  // Assigning also replaces an entry of the same identifier that has no slot.
  return entries_.insert_or_assign(model.id, CacheEntry{model.id, work, size, slot, {}}).first;
}

// Moves the copy back to the address it was taken from, overwriting whatever model is there.
void ModelCache::loadFromCache(const CacheEntry& entry, double timeout_ms) {
  ZQTrace::Tracer scope(ZQTrace::getTracingFacility(), &__zq_trace_LCL_ModelCache,
                        "LCL_ModelCache::loadFromCache", 2, "@0x%llx: 0x%zx",
                        static_cast<unsigned long long>(entry.slot->addr), static_cast<size_t>(entry.size));
  rpc_->dataMove(entry.size, entry.slot->addr, entry.workAddr, timeout_ms);
}

// The expected data must hold at least as many bytes as were read. The address serves the trace
// only: byte i is shown at address + i.
bool ModelCache::matches(const uint8_t* expected, const std::vector<uint8_t>& read,
                         const char* memory, uint64_t address) const {
  int differences = 0;
  for (size_t i = 0; i < read.size() && differences < kMismatchesShown; ++i) {
    if (read[i] == expected[i]) continue;
    if (differences == 0) {
      ZQ_TRACE_MSG(LCL_ModelCacheVerification, 1, "LCL_ModelCacheVerification::mismatch",
                   "Data in %s is corrupted", memory);
      ZQ_TRACE_MSG(LCL_ModelCacheVerification, 2, "LCL_ModelCacheVerification::mismatch", "%s",
                   "Address     Ref Dev");
    }
    ZQ_TRACE_MSG(LCL_ModelCacheVerification, 2, "LCL_ModelCacheVerification::mismatch",
                 "%010llx  %02x %02x", static_cast<unsigned long long>(address + i), expected[i], read[i]);
    ++differences;
  }
  return differences == 0;
}

// Reads both copies back and compares them with the host's data. Sizes come first because the
// comparison runs over the entry's size. DDR comes before the working memory, so the second error
// can say that DDR is intact.
void ModelCache::cacheVerify(const ModelDescriptor& model, const CacheEntry& entry, double timeout_ms) {
  ZQ_TRACE_SCOPE(LCL_ModelCache, 2, "LCL_ModelCache::cacheVerify");
  if (model.region.size != entry.size)
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCONSISTENT_DATA,
             "Actual model size " + std::to_string(model.region.size) + " does not match cache size " +
                 std::to_string(entry.size));
  std::vector<uint8_t> read(entry.size, 0);
  if (ddr_ != nullptr && ddr_->totalGet() != 0) {
    rpc_->hostTransfer(TaviRPC::Direction::RECV, read.data(), read.size(), entry.slot->addr + ddrBase_,
                       timeout_ms);
    if (!matches(model.data, read, "DDR", entry.slot->addr))
      ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCONSISTENT_DATA,
               "Model cache verification failed. Data corruption detected in DDR memory (see details "
               "in trace)");
  }
  // Clears the DDR bytes that have just matched, so they cannot pass for the content of the
  // working memory.
  std::fill(read.begin(), read.end(), 0);
  rpc_->hostTransfer(TaviRPC::Direction::RECV, read.data(), read.size(), entry.workAddr, timeout_ms);
  if (!matches(model.data, read, "CSRAM", entry.workAddr))
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCONSISTENT_DATA,
             "Model cache verification failed. Data corruption detected in CSRAM memory (but DDR is OK; "
             "see details in trace)");
}

}  // namespace LCL
