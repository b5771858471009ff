#include "LCL/ModelCache.h"

#include <utility>

#include "LCL/TraceGroups.h"

namespace LCL {

ModelCache::ModelCache(std::shared_ptr<TaviRPC> rpc, MemoryAllocator* ddr, uint64_t ddrBase)
    : rpc_(std::move(rpc)), ddr_(ddr), ddrBase_(ddrBase) {}

ModelCache::~ModelCache() { clear(); }

void ModelCache::clear() {
  ZQ_TRACE_SCOPE(LCL_ModelCache, 2, "LCL_ModelCache::clear");
  activeId_ = kNoModel;
  if (ddr_ != nullptr)
    for (const auto& [id, entry] : entries_) ddr_->free(entry.slot);
  entries_.clear();
}

}  // namespace LCL
