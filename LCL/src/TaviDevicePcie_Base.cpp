/*
 * Drives a card whose firmware serves the message ring. Model loads, host transfers, moves and
 * stream starts take the device lock, get the ring through ringGet and hand over translated
 * addresses. ringGet throws when there is no ring, so nothing here falls back to direct register
 * access. A stream is started first and waited for by its ticket, while transfers and moves finish
 * before they return.
 */
#include "LCL/TaviDevicePcie_Base.h"

#include <mutex>
#include <utility>

#include "LCL/TraceGroups.h"
#include "Utilities/ErrorHandling.h"

namespace LCL {

TaviDevicePcie_Base::TaviDevicePcie_Base(ZQ::DEVICE_TYPES type, size_t index,
                                         CDA::CDA_Device&& device, uint32_t contextAddr)
    : TaviDevicePcie(type, index, std::move(device), contextAddr) {}

std::shared_ptr<TaviRPC> TaviDevicePcie_Base::ringGet() {
  std::shared_ptr<TaviRPC> rpc = ringShare();
  // A card has no other way to carry data or run streams.
  if (!rpc)
    ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::DEVICE_ACCESS_ERROR,
             description_ + ": firmware does not serve the message ring");
  return rpc;
}

MemoryRegion TaviDevicePcie_Base::ensureModelLoaded(const ModelDescriptor& model,
                                                    double timeout_ms, bool verify) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::ensureModelLoaded");
  // Called only for its check: without a ring it throws before the cache is touched.
  ringGet();
  // The address is translated in a copy, so the caller's descriptor keeps its own.
  ModelDescriptor translated = model;
  translated.region.addr = memAddrTranslate(model.region, FW_DMA_VIEW);
  return cache_->ensureModelLoaded(translated, timeout_ms, verify);
}

void TaviDevicePcie_Base::hostTransfer(bool send, const MemoryRegion& region,
                                       const DataBuffer& buffer, double timeout_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::hostTransfer");
  // The length goes down in bytes: 256 elements of 4 bytes make 1024.
  ringGet()->hostTransfer(send ? TaviRPC::Direction::SEND : TaviRPC::Direction::RECV,
                          buffer.data, buffer.element_count * buffer.element_size,
                          memAddrTranslate(region, FW_DMA_VIEW), timeout_ms);
}

void TaviDevicePcie_Base::dataSend(const MemoryRegion& dst, const DataBuffer& src,
                                   double timeout_ms) {
  hostTransfer(true, dst, src, timeout_ms);
}

void TaviDevicePcie_Base::dataReceive(const MemoryRegion& src, DataBuffer& dst,
                                      double timeout_ms) {
  hostTransfer(false, src, dst, timeout_ms);
}

void TaviDevicePcie_Base::dataMove(const MemoryRegion& src, const MemoryRegion& dst,
                                   double timeout_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::dataMove");
  // Both ends lie on the device, hence DEVICE_VIEW here and FW_DMA_VIEW in hostTransfer.
  ringGet()->dataMove(src.size, memAddrTranslate(src, DEVICE_VIEW),
                      memAddrTranslate(dst, DEVICE_VIEW), timeout_ms);
}

int TaviDevicePcie_Base::processingStart(const MemoryRegion& commands, bool) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::processingStart");
  ringGet();
  return ringProcessingStart(commands);
}

ProcessingResult TaviDevicePcie_Base::processingWait(int ticket, double timeout_ms) {
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::processingWait");
  // No lock is taken here for the length of the wait. The shared pointer keeps the ring object
  // alive meanwhile.
  const std::shared_ptr<TaviRPC> rpc = ringGet();
  return ringProcessingWait(*rpc, ticket, timeout_ms);
}

}  // namespace LCL
