#pragma once
// The host side of one device's data transfers: a block of locked,
// DMA-capable host memory (the ring's place and the bounce buffers of SEND
// and RECV) managed by an allocator, and the CSRAM area the firmware keeps
// for DMA descriptors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

  // A descriptor chain in the locked buffer, with the pinned user memory it
  // describes; the memory is unpinned when the last handle goes.
  class MemoryRegionWithSGList : public MemoryRegion {
   public:
    using Entry = CDA::CDA_Device::MapMemDesc::sg_item;

    // Pins size bytes at host.
    MemoryRegionWithSGList(std::shared_ptr<CDA::CDA_Device> device, void* host, size_t size);
    ~MemoryRegionWithSGList() override;
    MemoryRegionWithSGList(const MemoryRegionWithSGList&) = delete;
    MemoryRegionWithSGList& operator=(const MemoryRegionWithSGList&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }
    // The chain's block, as the buffer's allocator handed it out.
    MemoryRegionPtr block;

   private:
    std::shared_ptr<CDA::CDA_Device> device_;
    std::vector<Entry> entries_;
    CDA::CDA_Device::MapMemDesc map_;
  };

  // No buffer yet.
  explicit TaviDMA(std::shared_ptr<CDA::CDA_Device> device);
  // Gives the locked buffer back.
  ~TaviDMA();
  TaviDMA(const TaviDMA&) = delete;
  TaviDMA& operator=(const TaviDMA&) = delete;

  // Locks 4 MiB (2 MiB when that fails) of host memory, reserves the region
  // in it and reads where the descriptor area is (UdmaInfo at udmaInfoAddr).
  void initialize(const MemoryRegion& reserved, uint32_t udmaInfoAddr);

  // A block of the buffer for size bytes, or for the largest free block when
  // that is smaller (*granted: what it holds); for SEND the host bytes are
  // copied in.
  MemoryRegionPtr memoryPrepareBuf(Direction direction, const void* host, size_t size,
                                   size_t* granted = nullptr);
  // For RECEIVE with a host pointer the block is copied out; then it is freed.
  void memoryWrapupBuf(const MemoryRegionPtr& block, Direction direction, void* host);
  // A chain of descriptors for a transfer between pinned user memory and the
  // device address on channel c: where its first descriptor goes, and how many
  // of its bytes the caller places there before starting the channel.
  MemoryRegionPtr memoryPrepareSGList(DmaChannel c, Direction direction, void* host,
                                      uintptr_t deviceAddr, size_t size, uintptr_t* firstDesc,
                                      size_t* firstBlockSize);
  void memoryWrapupSGList(const MemoryRegionPtr& region);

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
