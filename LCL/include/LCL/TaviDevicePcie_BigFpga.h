#pragma once
// BIG_FPGA prototypes: device memory is written and read directly, models are
// not cached, and command streams run through the firmware ring when there
// is one.

#include <cstddef>
#include <cstdint>

#include "LCL/TaviDevicePcie.h"

namespace LCL {

class TaviDevicePcie_BigFpga_Base : public TaviDevicePcie {
 public:
  TaviDevicePcie_BigFpga_Base(ZQ::DEVICE_TYPES type, size_t index, CDA::CDA_Device&& device,
                              uint32_t contextAddr);

  // Writes the image (whole words) to its working place; nothing is cached.
  MemoryRegion ensureModelLoaded(const ModelDescriptor& model, double timeout_ms,
                                 bool verify) override;
  // At the region's offset as a device address, untranslated.
  void dataSend(const MemoryRegion& dst, const DataBuffer& src, double timeout_ms) override;
  void dataReceive(const MemoryRegion& src, DataBuffer& dst, double timeout_ms) override;
  // Does nothing.
  void dataMove(const MemoryRegion& src, const MemoryRegion& dst, double timeout_ms) override;
  // With a ring as a card does; without one the host runs the stream to its
  // end before returning ticket 0.
  int processingStart(const MemoryRegion& commands, bool flag) override;
  // Without a ring the stream has finished when it started: nothing to wait for.
  ProcessingResult processingWait(int ticket, double timeout_ms) override;

  // The register reads one wait of a host-run stream may take.
  static constexpr uint32_t kStreamPollCount = 100000;
};

class TaviDevicePcie_BigFpga_1 : public TaviDevicePcie_BigFpga_Base {
 public:
  TaviDevicePcie_BigFpga_1(ZQ::DEVICE_TYPES type, size_t index, CDA::CDA_Device&& device)
      : TaviDevicePcie_BigFpga_Base(type, index, std::move(device), kContextAddrGen1) {}
};

class TaviDevicePcie_BigFpga_1p1 : public TaviDevicePcie_BigFpga_Base {
 public:
  TaviDevicePcie_BigFpga_1p1(ZQ::DEVICE_TYPES type, size_t index, CDA::CDA_Device&& device)
      : TaviDevicePcie_BigFpga_Base(type, index, std::move(device), kContextAddrGen1p1) {}
};

}  // namespace LCL
