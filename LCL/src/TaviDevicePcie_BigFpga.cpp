/*
 * Drives a device that may run with or without the message ring. Models and data go straight
 * through registers and device memory, under the device lock and after checkInit. Streams go to
 * the ring when there is one; otherwise the host executes them inside processingStart, so that
 * processingWait has nothing left to wait for.
 */
#include "LCL/TaviDevicePcie_BigFpga.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "DeviceInterface/TaviDevice.h"
#include "DeviceInterface/lcl_device_adapter.h"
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
  // The count is in 32-bit words: a region of 4096 bytes is written as 1024 words.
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
  // With a ring the call returns once the stream is posted, and the ticket must be waited for.
  if (rpc_) return ringProcessingStart(commands);
  // Without a ring the host runs the stream itself, register by register,
  // still under the lock: nothing else reaches the device meanwhile.
  const uint64_t words = commands.size / 4;
  // The executor takes a 32-bit word count. A stream of 0x400000000 bytes is 0x100000000 words,
  // which the cast below would turn into 0.
  if (words > UINT32_MAX) {
    // A cut count would run only the front of the stream and report success.
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_PARAMETER,
             description_ + ": command stream of " + std::to_string(commands.size) +
                 " bytes is too long");
  }
  LCLDeviceAdapter adapter(this);
  TaviDevice executor(&adapter, kStreamPollCount);
  executor.run_e24_cmds(memAddrTranslate(commands, DEVICE_VIEW), static_cast<uint32_t>(words));
  // The stream has already run to its end here, so the ticket is a plain 0 that no completion
  // refers to.
  return 0;
}

ProcessingResult TaviDevicePcie_BigFpga_Base::processingWait(int ticket, double timeout_ms) {
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::processingWait");
  // Asks for the ring again rather than looking at the ticket, because 0 is also a valid ring
  // ticket.
  if (const std::shared_ptr<TaviRPC> rpc = ringShare())
    return ringProcessingWait(*rpc, ticket, timeout_ms);
  // Without a ring the stream ended in processingStart: the ticket is handed back at once and the
  // timeout is not used.
  ProcessingResult result;
  result.ticket = ticket;
  return result;
}

}  // namespace LCL
