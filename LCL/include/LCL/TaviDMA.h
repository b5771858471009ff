#pragma once
// The host side of one device's data transfers: a block of locked,
// DMA-capable host memory (the ring's place and the bounce buffers of SEND
// and RECV) managed by an allocator, and the CSRAM area the firmware keeps
// for DMA descriptors.

#include <cstdint>
#include <memory>

#include "LCL/MemoryAllocator.h"
#include "LCL/MemoryRegion.h"
#include "LCL/RpcProtocol.h"
#include "cda/cda_interface_class.h"

namespace LCL {

class TaviDMA {
 public:
  enum Direction : uint32_t {
    RECEIVE = 0,  // device to host: copied out of the buffer after the transfer
    SEND = 1,     // host to device: copied into the buffer before it
  };
  using DmaChannel = uint32_t;  // 0 to 2
  using Descriptor = DmaDescriptor;

  // No buffer yet.
  explicit TaviDMA(std::shared_ptr<CDA::CDA_Device> device);
  // Gives the locked buffer back.
  ~TaviDMA();
  TaviDMA(const TaviDMA&) = delete;
  TaviDMA& operator=(const TaviDMA&) = delete;

  // Locks 4 MiB (2 MiB when that fails) of host memory, reserves the region
  // in it and reads where the descriptor area is (UdmaInfo at udmaInfoAddr).
  void initialize(const MemoryRegion& reserved, uint32_t udmaInfoAddr);

  const CDA::CDA_Device::AllocMemDesc& bufferGet() const { return buffer_; }
  MemoryAllocator& allocatorGet() { return allocator_; }
  uint64_t descAreaAddrGet() const { return descAreaAddr_; }
  uint64_t descAreaSizeGet() const { return descAreaSize_; }
  bool isInitialized() const { return initialized_; }

 private:
  void bufferFree();

  std::shared_ptr<CDA::CDA_Device> device_;
  CDA::CDA_Device::AllocMemDesc buffer_;  // all 0 while there is none
  MemoryAllocator allocator_;
  uint64_t descAreaAddr_ = ~uint64_t{0};
  uint64_t descAreaSize_ = 0;
  bool initialized_ = false;
};

}  // namespace LCL
