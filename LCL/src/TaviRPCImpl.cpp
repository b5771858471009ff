#include "LCL/TaviRPCImpl.h"

#include <chrono>
#include <string>
#include <utility>

#include "LCL/TraceGroups.h"
#include "Utilities/ErrorHandling.h"

namespace LCL {

namespace {
// The ring's place at the start of the locked buffer.
constexpr uint64_t kHostRingReserved = 0x1000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void inconsistent(const CDA::CDA_Device& device, const std::string& what) {
  ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::DEVICE_ACCESS_ERROR,
           device.deviceDescGet() + ": RPC control is in inconsistent state (" + what +
               "). Software recovery is not possible: please restart device");
}
}  // namespace

TaviRPCImpl::TaviRPCImpl(std::shared_ptr<CDA::CDA_Device> device, const fwContext& context)
    : device_(device), context_(context), dma_(device) {
  utilization_.busyStartNs = utilization_.idleStartNs = nowNs();
}

bool TaviRPCImpl::initialize() {
  ZQ_TRACE_SCOPE(TaviRPC, 2, "TaviRPC::initialize");
  for (auto& b : busy_) b = 0;
  for (auto& s : slots_) s = MsgContext{};
  completed_.clear();
  nextTicket_ = 0;
  ZQ_TRACE_MSG(TaviRPC, 2, "TaviRPC::initialize : version", "FW version: %d.%d.%d:%x",
               static_cast<int>(context_.version >> 24), static_cast<int>((context_.version >> 16) & 0xFF),
               static_cast<int>(context_.version & 0xFFFF), context_.buildHash);
  const uint32_t caps = context_.capabilities;
  if ((caps & FW_CAP_NONE_MASK) == FW_CAP_NONE_MASK || (caps & FW_CAP_RPC) == 0) return false;
  if (caps & FW_CAP_HOST_RING) {
    dma_.initialize(MemoryRegion(DeviceMemoryType::HOST_LOCKED, 0, kHostRingReserved),
                    context_.udmaInfoAddr);
    checkAndReinit();
  }
  return true;
}

bool TaviRPCImpl::checkAndReinit() {
  device_->memRead(context_.rpcControlAddr, sizeof control_, &control_);
  const uint64_t bufferBus = dma_.bufferGet().paddr;
  if (control_.base == bufferBus) return false;
  ZQ_TRACE_MSG(TaviRPC, 2, "TaviRPC::checkAndReinit", "base=0x%llx head=%d, tail=%d, size=%d",
               static_cast<unsigned long long>(control_.base), static_cast<int>(control_.head),
               static_cast<int>(control_.tail), static_cast<int>(control_.size));
  if (control_.head != control_.tail)
    inconsistent(*device_, "ring head is " + std::to_string(control_.head) +
                               ", which differs from ring tail " + std::to_string(control_.tail));
  if (control_.size != kRpcSlots)
    inconsistent(*device_, "ring size is " + std::to_string(control_.size) + ", expected size " +
                               std::to_string(kRpcSlots));
  control_.base = bufferBus;
  device_->memWrite(context_.rpcControlAddr, sizeof control_, &control_);
  return true;
}

}  // namespace LCL
