/*
 * Supplies the host side of DMA transfers in two ways: data copied through a locked buffer, or the
 * caller's own pages mapped and described by a chain of descriptors. Both take space from the one
 * buffer that initialize allocates, so initialize must come first, and each prepare call needs its
 * matching wrapup to give the space back. A chain may be longer than the device's descriptor area:
 * a channel has two banks there, and link descriptors load the next block into one bank while the
 * other runs.
 */
#include "LCL/TaviDMA.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "LCL/FirmwareContext.h"
#include "LCL/TraceGroups.h"
#include "Utilities/ErrorHandling.h"

namespace LCL {

namespace {
constexpr size_t kBufferSize = 0x400000;          // 4 MiB
constexpr size_t kFallbackBufferSize = 0x200000;  // 2 MiB
constexpr size_t kBufferAlignment = 16;
// The descriptor area: 3 channels of 2 banks of D descriptors each.
constexpr uint64_t kDescBytes = sizeof(DmaDescriptor);
constexpr uint64_t kDescAreaPerBankSlot = 3 * 2 * kDescBytes;
// A bank needs room for a data descriptor besides its link.
constexpr uint64_t kMinDescPerBank = 2;
}  // namespace

// memMap fills the entry list and leaves the bytes it used in sg_list_bytes. Room is made for the
// worst case: 8192 bytes that start in mid-page touch three pages, and (8192 + 4095) / 4096 + 1 is
// 3. The base's address and size stay 0 until memoryPrepareSGList sets them.
TaviDMA::MemoryRegionWithSGList::MemoryRegionWithSGList(std::shared_ptr<CDA::CDA_Device> device,
                                                        void* host, size_t size)
    : MemoryRegion(DeviceMemoryType::HOST_LOCKED, 0, 0), device_(std::move(device)) {
  ZQ_TRACE_SCOPE(TaviDMA, 2, "TaviDMA::MemoryRegionWithSGList : constructor");
  // One entry per page touched: a buffer that does not start on a page
  // boundary touches one more.
  entries_.resize((size + 4095) / 4096 + 1);
  map_.sg_list = entries_.data();
  map_.sg_list_bytes = entries_.size() * sizeof(Entry);
  map_.buffer = host;
  map_.size = size;
  device_->memMap(map_);
  // Shrinking a vector does not move its data, so map_.sg_list is still valid for memUnmap.
  entries_.resize(map_.sg_list_bytes / sizeof(Entry));
}

TaviDMA::MemoryRegionWithSGList::~MemoryRegionWithSGList() {
  ZQ_TRACE_SCOPE(TaviDMA, 2, "TaviDMA::MemoryRegionWithSGList : destructor");
  try {
    device_->memUnmap(map_);
  } catch (...) {
  }
}

TaviDMA::TaviDMA(std::shared_ptr<CDA::CDA_Device> device) : device_(std::move(device)) {}

TaviDMA::~TaviDMA() {
  try {
    bufferFree();
  } catch (...) {
  }
}

void TaviDMA::bufferFree() {
  if (buffer_.vaddr == nullptr && buffer_.size == 0) return;
  // buffer_ is cleared before the memory is released, so if memFree throws, a later call does not
  // free it twice.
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
  // Block addresses are offsets into the buffer; they are added to vaddr for the host and to paddr
  // for the device.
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

// The grant may be smaller than size: if the first request fails, it is repeated for the largest
// size_t and whatever block comes back is used. The caller needs *granted to know how much this
// transfer covers.
MemoryRegionPtr TaviDMA::memoryPrepareBuf(Direction direction, const void* host, size_t size,
                                          size_t* granted) {
  ZQ_TRACE_SCOPE(TaviDMA, 3, "TaviDMA::memoryPrepareBuf");
  MemoryRegionPtr block = allocator_.alloc(size, false);
  if (!block) block = allocator_.alloc(std::numeric_limits<size_t>::max(), false);
  if (!block)
    ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::INSUFFICIENT_MEMORY,
             device_->deviceDescGet() + ": all pre-locked memory for DMA transfer is exhausted");
  // A larger block is cut down, since the copies here and in memoryWrapupBuf go by the block's
  // size and would run past the caller's memory.
  if (block->size > size) allocator_.shrink(block, size);
  if (direction == SEND) memcpy(static_cast<uint8_t*>(buffer_.vaddr) + block->addr, host, block->size);
  if (granted) *granted = block->size;
  return block;
}

void TaviDMA::memoryWrapupBuf(const MemoryRegionPtr& block, Direction direction, void* host) {
  ZQ_TRACE_SCOPE(TaviDMA, 3, "TaviDMA::memoryWrapupBuf");
  if (!block) return;
  if (direction == RECEIVE && host)
    memcpy(host, static_cast<const uint8_t*>(buffer_.vaddr) + block->addr, block->size);
  allocator_.free(block);
}

MemoryRegionPtr TaviDMA::memoryPrepareSGList(DmaChannel c, Direction direction, void* host,
                                             uintptr_t deviceAddr, size_t size,
                                             uintptr_t* firstDesc, size_t* firstBlockSize) {
  ZQ_TRACE_SCOPE(TaviDMA, 2, "TaviDMA::memoryPrepareSGList");
  // D is the number of descriptors in one bank: an area with room for 48 gives 8 in each of the 6
  // banks.
  const uint64_t D = descAreaSize_ / kDescAreaPerBankSlot;
  // Fewer than two descriptors per bank leave no room for data beside a link.
  if (D < kMinDescPerBank)
    ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::NOT_SUPPORTED,
             device_->deviceDescGet() +
                 fmt::format(": DMA descriptor area of 0x{:x} bytes is too small for descriptor "
                             "chains",
                             descAreaSize_));
  auto region = std::make_shared<MemoryRegionWithSGList>(device_, host, size);
  const std::vector<MemoryRegionWithSGList::Entry>& entries = region->entries();
  const uint64_t n = entries.size();
  // A full block is one link and D - 1 data descriptors; the last block has no link and may hold
  // up to D data descriptors. With D = 4, 8 entries give q = 2, r = 2 and 2 + 4 * 2 = 10
  // descriptors. 7 entries leave r = 1, which joins the block before: q = 1, r = 4, total 8.
  uint64_t q = n / (D - 1);
  uint64_t r = n % (D - 1);
  if (r < 2 && D - 1 <= n) {
    r += D - 1;
    q -= 1;
  }
  const uint64_t total = r + D * q;
  region->block = allocator_.alloc(total * kDescBytes, false);
  if (!region->block)
    ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::INSUFFICIENT_MEMORY,
             device_->deviceDescGet() +
                 fmt::format(": fail to allocate locked buffer for {} DMA descriptors for 0x{:x} "
                             "bytes transfer",
                             total, size));
  region->addr = region->block->addr;
  region->size = region->block->size;
  auto* chain = reinterpret_cast<uint8_t*>(buffer_.vaddr) + region->block->addr;
  memset(chain, 0, total * kDescBytes);
  const bool send = direction == SEND;
  ZQ_TRACE_MSG(TaviDMA, 3, "TaviDMA", "Preparing %zu descriptors for %s", static_cast<size_t>(total),
               send ? "send" : "receive");

  // Channel c has its banks at indexes 2cD and 2cD + D: with D = 4, channel 1 uses 8 to 11 and 12
  // to 15.
  const uint64_t chanBase = 2 * uint64_t{c} * D;
  const uint64_t chainBus = buffer_.paddr + region->block->addr;
  const auto descAt = [&](uint64_t index) { return descAreaAddr_ + index * kDescBytes; };
  // slot == D means that a new block is due; starting from bank 1 puts the first block into bank
  // 0.
  uint64_t slot = D, bank = 1, offset = 0, p = 0;
  for (uint64_t e = 0; e < n;) {
    Descriptor d{};
    if (slot == D) {
      const uint64_t newBank = 1 - bank;
      const uint64_t left = n - e;
      // The rest fits in one bank, so this block needs no link and its data starts at slot 0.
      if (left <= D) {
        slot = 0;
        bank = newBank;
        continue;
      }
      // A link: the next block of descriptors goes into the bank just run
      // while the other one runs.
      d.sys_addr = descAt(chanBase + D * bank);
      d.ext_addr = chainBus + kDescBytes * (p + D);
      // After this block's D - 1 data entries, left - D + 1 remain. With D = 4 and left = 5 that
      // is 2, so two descriptors are loaded; a longer rest is limited to one bank.
      d.dma_size = static_cast<uint32_t>(kDescBytes * std::min(left - D + 1, D));
      d.flags = send ? kDmaFlagUseNext : kDmaFlagSendIrq;
      d.next_desc = descAt(chanBase + D * newBank + 1);
      slot = 1;
      bank = newBank;
    } else {
      d.sys_addr = deviceAddr + offset;
      d.ext_addr = entries[e].addr;
      d.dma_size = entries[e].len & 0xFFFFFF;
      if (e == n - 1) {
        d.next_desc = 0;
        // End of the bank: the chain goes on at slot 0 of the other one, the target of this
        // block's link.
        d.flags = kDmaFlagSendIrq;
      } else if (slot == D - 1) {
        d.next_desc = descAt(chanBase + (1 - bank) * D);
        // Received data is announced before the next bank's link runs.
        d.flags = !send && n - e - 1 > D ? kDmaFlagSendIrq : kDmaFlagUseNext;
      } else {
        d.next_desc = descAt(chanBase + D * bank + slot + 1);
        d.flags = kDmaFlagUseNext;
      }
      offset += entries[e].len;
      ++slot;
      ++e;
    }
    memcpy(chain + p * kDescBytes, &d, sizeof d);
    ZQ_TRACE_MSG(TaviDMA, 3, "TaviDMA::descriptor",
                 "@%p: sys_addr=0x%010llx, ext_addr=0x%016llx, dma_size=0x%08x, send_irq=%d, "
                 "use_next=%d, next_desc=0x%010llx",
                 static_cast<void*>(chain + p * kDescBytes), static_cast<unsigned long long>(d.sys_addr),
                 static_cast<unsigned long long>(d.ext_addr), static_cast<unsigned>(d.dma_size),
                 (d.flags & kDmaFlagSendIrq) ? 1 : 0, (d.flags & kDmaFlagUseNext) ? 1 : 0,
                 static_cast<unsigned long long>(d.next_desc));
    ++p;
  }
  // No link loads the first block, so its place in bank 0 and its size in bytes go to the caller.
  if (firstDesc) *firstDesc = descAt(chanBase);
  if (firstBlockSize) *firstBlockSize = kDescBytes * std::min(D, total);
  return region;
}

void TaviDMA::memoryWrapupSGList(const MemoryRegionPtr& region) {
  ZQ_TRACE_SCOPE(TaviDMA, 2, "TaviDMA::memoryWrapupSGList");
  // A scatter-gather region gives back the block that held its chain; its pages are unmapped when
  // the last pointer to the region goes. Other regions are freed directly.
  auto chain = std::dynamic_pointer_cast<MemoryRegionWithSGList>(region);
  allocator_.free(chain ? chain->block : region);
}

}  // namespace LCL
