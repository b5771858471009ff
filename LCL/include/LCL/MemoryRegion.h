#pragma once
// A region of one device memory, and the buffer host data crosses the device
// interface in.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zq_m4r/BasicTensor.h"

namespace LCL {

enum class DeviceMemoryType : uint32_t {
  CSRAM = 0,        // on-chip memory; offset + kCsramBase is its device address
  DDR = 1,          // device DDR
  HOST_LOCKED = 3,  // the host's locked DMA buffer
};

// Device address of CSRAM offset 0.
inline constexpr uint64_t kCsramBase = 0xFD000000ull;

// Regions compare by address alone. Virtual destructor: regions with extra
// state (pinned host memory) derive from it.
class MemoryRegion {
 public:
  MemoryRegion() = default;
  MemoryRegion(DeviceMemoryType t, uint64_t a, uint64_t s) : type(t), addr(a), size(s) {}
  MemoryRegion(const MemoryRegion&) = default;
  MemoryRegion& operator=(const MemoryRegion&) = default;
  virtual ~MemoryRegion() = default;

  bool operator<(const MemoryRegion& other) const { return addr < other.addr; }

  DeviceMemoryType type = DeviceMemoryType::CSRAM;
  uint64_t addr = 0;  // offset inside that memory
  uint64_t size = 0;  // bytes; 0 once freed by its allocator
};

using MemoryRegionPtr = std::shared_ptr<MemoryRegion>;

// Bytes crossing the device interface: a tensor of unsigned bytes.
class DataBuffer : public ZQ::BasicTensor {
 public:
  DataBuffer() = default;
  // An owned, zeroed buffer of size bytes: id 0, shape {size}.
  explicit DataBuffer(size_t size) { alloc(0, std::string(), {size}, UINT8, quant_params_t{}, nullptr); }
};

class MemoryAllocator;

}  // namespace LCL
