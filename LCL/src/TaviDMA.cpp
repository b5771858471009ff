#include "LCL/TaviDMA.h"

#include <exception>
#include <utility>

#include "LCL/FirmwareContext.h"
#include "LCL/TraceGroups.h"
#include "Utilities/ErrorHandling.h"

namespace LCL {

namespace {
constexpr size_t kBufferSize = 0x400000;          // 4 MiB
constexpr size_t kFallbackBufferSize = 0x200000;  // 2 MiB
constexpr size_t kBufferAlignment = 16;
}  // namespace

TaviDMA::TaviDMA(std::shared_ptr<CDA::CDA_Device> device) : device_(std::move(device)) {}

TaviDMA::~TaviDMA() {
  try {
    bufferFree();
  } catch (...) {
  }
}

void TaviDMA::bufferFree() {
  if (buffer_.vaddr == nullptr && buffer_.size == 0) return;
  const CDA::CDA_Device::AllocMemDesc held = buffer_;
  buffer_ = {};
  device_->memFree(held);
}

void TaviDMA::initialize(const MemoryRegion& reserved, uint32_t udmaInfoAddr) {
  ZQ_TRACE_SCOPE(TaviDMA, 2, "TaviDMA::initialize");
  initialized_ = false;
  bufferFree();
  try {
    buffer_ = device_->memAlloc(kBufferSize);
  } catch (const std::exception&) {
    try {
      buffer_ = device_->memAlloc(kFallbackBufferSize);
    } catch (const std::exception&) {
      ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::INSUFFICIENT_MEMORY,
               device_->deviceDescGet() + ": fail to allocate locked buffer for DMA transfers");
    }
  }
  ZQ_TRACE_MSG(TaviDMA, 2, "TaviDMA::initialize : buf", "DMA locked buffer = 0x%zx bytes",
               static_cast<size_t>(buffer_.size));
  allocator_.init(DeviceMemoryType::HOST_LOCKED, buffer_.size, {reserved}, kBufferAlignment, 0);

  UdmaInfo udma{};
  device_->memRead(udmaInfoAddr, sizeof udma, &udma);
  descAreaAddr_ = udma.descAreaAddr;
  descAreaSize_ = udma.descAreaSize;
  ZQ_TRACE_MSG(TaviDMA, 2, "TaviDMA::initialize : udma",
               "UDMA buffer CSRAM address = 0x%llx, size = 0x%zx bytes",
               static_cast<unsigned long long>(descAreaAddr_), static_cast<size_t>(descAreaSize_));
  initialized_ = true;
}

}  // namespace LCL
