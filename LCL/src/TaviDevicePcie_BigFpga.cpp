#include "LCL/TaviDevicePcie_BigFpga.h"

#include <mutex>
#include <utility>

#include "LCL/TraceGroups.h"
#include "Utilities/ErrorHandling.h"

namespace LCL {

TaviDevicePcie_BigFpga_Base::TaviDevicePcie_BigFpga_Base(ZQ::DEVICE_TYPES type, size_t index,
                                                         CDA::CDA_Device&& device,
                                                         uint32_t contextAddr)
    : TaviDevicePcie(type, index, std::move(device), contextAddr) {}

MemoryRegion TaviDevicePcie_BigFpga_Base::ensureModelLoaded(const ModelDescriptor& model, double,
                                                            bool) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::ensureModelLoaded");
  checkInit();
  regBlockWrite(memAddrTranslate(model.region, FW_DMA_VIEW),
                reinterpret_cast<const uint32_t*>(model.data),
                static_cast<uint32_t>(model.region.size / 4));
  return model.region;
}

void TaviDevicePcie_BigFpga_Base::dataSend(const MemoryRegion& dst, const DataBuffer& src,
                                           double) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  checkInit();
  device_->memWrite(dst.addr, src.element_count, src.data);
}

void TaviDevicePcie_BigFpga_Base::dataReceive(const MemoryRegion& src, DataBuffer& dst, double) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  checkInit();
  device_->memRead(src.addr, dst.element_count, dst.data);
}

void TaviDevicePcie_BigFpga_Base::dataMove(const MemoryRegion&, const MemoryRegion&, double) {}

int TaviDevicePcie_BigFpga_Base::processingStart(const MemoryRegion& commands, bool) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  checkInit();
  if (rpc_) return ringProcessingStart(commands);
  // The host runs such a stream itself, register by register; until it can,
  // a stream that did not run must not look as if it had.
  ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::NOT_IMPLEMENTED,
           description_ + ": command streams without a firmware message ring are not implemented");
}

ProcessingResult TaviDevicePcie_BigFpga_Base::processingWait(int ticket, double timeout_ms) {
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::processingWait");
  std::shared_ptr<TaviRPC> rpc;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    checkInit();
    rpc = rpc_;
  }
  if (rpc) return ringProcessingWait(*rpc, ticket, timeout_ms);
  ProcessingResult result;
  result.ticket = ticket;
  return result;
}

}  // namespace LCL
