#pragma once
// Tavi cards: every data, model and processing operation goes through the
// firmware message ring, and models are cached in device DDR.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "LCL/TaviDevicePcie.h"

namespace LCL {

class TaviDevicePcie_Base : public TaviDevicePcie {
 public:
  TaviDevicePcie_Base(ZQ::DEVICE_TYPES type, size_t index, CDA::CDA_Device&& device,
                      uint32_t contextAddr);

  MemoryRegion ensureModelLoaded(const ModelDescriptor& model, double timeout_ms,
                                 bool verify) override;
  void dataSend(const MemoryRegion& dst, const DataBuffer& src, double timeout_ms) override;
  void dataReceive(const MemoryRegion& src, DataBuffer& dst, double timeout_ms) override;
  void dataMove(const MemoryRegion& src, const MemoryRegion& dst, double timeout_ms) override;
  int processingStart(const MemoryRegion& commands, bool flag) override;
  ProcessingResult processingWait(int ticket, double timeout_ms) override;

 private:
  void hostTransfer(bool send, const MemoryRegion& region, const DataBuffer& buffer,
                    double timeout_ms);
  // The ring, after checkInit; a card whose firmware serves none is refused.
  std::shared_ptr<TaviRPC> ringGet();
};

// A generation-1 card.
class TaviDevicePcie_1 : public TaviDevicePcie_Base {
 public:
  TaviDevicePcie_1(ZQ::DEVICE_TYPES type, size_t index, CDA::CDA_Device&& device)
      : TaviDevicePcie_Base(type, index, std::move(device), kContextAddrGen1) {}
};

}  // namespace LCL
