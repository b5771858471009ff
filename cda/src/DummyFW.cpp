// The simulated firmware: a worker woken by the doorbell takes the ring's
// messages and moves their data at once; an execution thread per EXEC only
// lets the simulated time pass.
#include "cda/DummyFW.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "LCL/FirmwareContext.h"
#include "LCL/RpcProtocol.h"
#include "Utilities/ErrorHandling.h"
#include "cda/cda_module.h"
#include "cda/hwacc_dummy.h"

namespace {

using LCL::RpcControl;
using LCL::RpcMsg;

// Device address 0xF0000000 + x is byte x of the window BAR.
constexpr uint64_t kWindowBase = 0xF0000000;
constexpr uint64_t kMinWindowSize = 0xE000000;  // reaches the whole CSRAM
// Where the records lie in the window: the addresses a host assumes for a
// legacy context.
constexpr uint64_t kContextOffset = 0x1FF08;
constexpr uint64_t kMemSizeOffset = 0x1FF38;
constexpr uint64_t kStatusOffset = 0x1FF40;
constexpr uint64_t kAddressWordOffset = 0x1FF50;
constexpr uint64_t kUdmaOffset = 0x1FF60;
constexpr uint64_t kControlOffset = 0x1FF78;
constexpr uint64_t kRingOffset = 0x1FFA8;

constexpr uint32_t kLegacyVersion = 0x00010001;
// Bits 0, 2 and 15 besides the three the host interprets.
constexpr uint32_t kCapabilities =
    LCL::FW_CAP_RPC | LCL::FW_CAP_HOST_RING | LCL::FW_CAP_IRQ | 0x1 | 0x4 | 0x8000;
static_assert(kCapabilities == 0xA0C5);
constexpr uint16_t kCsramKB = 0x2FFB;
constexpr uint64_t kDefaultDdrMB = 47;
constexpr uint64_t kMaxDdrMB = 2047;
constexpr uint16_t kFrequencyMHz = 1250;
constexpr int8_t kTemperatureC = 37;
// DDR byte y is device address kDdrBase + y in the firmware's DMA view.
constexpr uint64_t kDdrBase = 0x1000;
constexpr uint32_t kDescAreaAddr = 0xFDBFEC00;
constexpr uint32_t kDescAreaSize = 0x1400;

constexpr auto kWorkerWake = std::chrono::milliseconds(980);
constexpr uint32_t kFailed = 0xFFFFFFFF;

// The memory of a region's `size` bytes from `address`, when all of them lie
// inside it.
uint8_t* within(uint8_t* memory, uint64_t length, uint64_t base, uint64_t address, uint64_t size) {
  if (!memory || address < base) return nullptr;
  const uint64_t offset = address - base;
  if (offset >= length || size > length - offset) return nullptr;
  return memory + offset;
}

template <typename T>
T* field(uint8_t* record, size_t offset) {
  return reinterpret_cast<T*>(record + offset);
}

}  // namespace

DummyFW::DummyFW(pci_dev* dev, int rpc_bar, std::string behaviour, size_t ddr_size_mb)
    : behaviour_(std::move(behaviour)) {
  // Everything is checked and allocated before the first record is written:
  // a refused firmware leaves no context that would promise a ring.
  if (rpc_bar < 0 || rpc_bar >= PCI_BAR_COUNT) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_PARAMETER,
             "BAR index " + std::to_string(rpc_bar) +
                 " for dummy device is out of range. Should be 0 to " +
                 std::to_string(PCI_BAR_COUNT - 1));
  }
  window_ = reinterpret_cast<uint8_t*>(dev->res[rpc_bar].map_base);
  windowSize_ = dev->res[rpc_bar].size;
  if (windowSize_ < kMinWindowSize) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_PARAMETER,
             "BAR size " + std::to_string(windowSize_) +
                 " for dummy device is too small. Should be at least " +
                 std::to_string(kMinWindowSize));
  }
  const uint64_t ddrMB = ddr_size_mb == ~size_t{0} ? kDefaultDdrMB : ddr_size_mb;
  if (ddrMB > kMaxDdrMB) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_PARAMETER,
             "DDR size " + std::to_string(ddrMB) +
                 " MiB for dummy device is too large. Should be at most " +
                 std::to_string(kMaxDdrMB));
  }
  ddrSize_ = ddrMB << 20;
  if (ddrSize_ != 0) {
    ddr_ = static_cast<uint8_t*>(dummy_bar_alloc(ddrSize_));
    if (!ddr_) throw std::bad_alloc();
  }

  LCL::fwContext context{};
  context.version = kLegacyVersion;
  context.capabilities = kCapabilities;
  context.rpcControlAddr = static_cast<uint32_t>(kWindowBase + kControlOffset);
  context.rpcRingAddr = static_cast<uint32_t>(kWindowBase + kRingOffset);
  memcpy(window_ + kContextOffset, &context, sizeof(context));
  // Bytes 0, 1 and 6 of the memory sizes are 4, 4 and 2, as the chip's own
  // firmware writes them.
  const LCL::MemSizeInfo sizes{0x0404, kCsramKB, static_cast<uint16_t>(ddrMB), 0x0002};
  memcpy(window_ + kMemSizeOffset, &sizes, sizeof(sizes));
  LCL::FwStatus status{};
  status.frequencyMHz = kFrequencyMHz;
  status.temperatureC = kTemperatureC;
  memcpy(window_ + kStatusOffset, &status, sizeof(status));
  memset(window_ + kAddressWordOffset, 0, 4);
  const LCL::UdmaInfo udma{0, kDescAreaSize, kDdrBase, kDescAreaAddr, 0};
  memcpy(window_ + kUdmaOffset, &udma, sizeof(udma));
  RpcControl control{};
  control.size = LCL::kRpcSlots;
  memcpy(window_ + kControlOffset, &control, sizeof(control));

  try {
    std::unique_lock<std::mutex> lock(doorbellMutex_);
    worker_ = std::thread(&DummyFW::workerMain, this);
    doorbellCond_.wait(lock, [this] { return running_; });
  } catch (...) {
    dummy_bar_free(ddr_, ddrSize_);
    throw;
  }
}

DummyFW::~DummyFW() {
  // The flag is set before the doorbell mutex is taken: the worker may hold
  // that mutex while it waits for a sleeping execution, which ends now.
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopCond_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(doorbellMutex_);
    doorbellCond_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  dummy_bar_free(ddr_, ddrSize_);
}

void* DummyFW::deviceAddrTranslate(uint64_t address, bool ddr_base, uint64_t size) {
  if (uint8_t* p = within(ddr_, ddrSize_, ddr_base ? kDdrBase : 0, address, size)) return p;
  if (uint8_t* p = within(window_, windowSize_, kWindowBase, address, size)) return p;
  ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_PARAMETER,
           "AXI address " + std::to_string(address) + " for dummy device is out of supported ranges");
}

void DummyFW::taskReadyNotify() {
  std::lock_guard<std::mutex> lock(completionMutex_);
  completionCond_.notify_all();
}

void DummyFW::doorbell() {
  std::lock_guard<std::mutex> lock(doorbellMutex_);
  doorbellCond_.notify_all();
}

bool DummyFW::taskWait(double timeout_ms) {
  std::unique_lock<std::mutex> lock(completionMutex_);
  if (!(timeout_ms >= 0)) {
    completionCond_.wait(lock);
    return true;
  }
  // Whole microseconds, truncated; beyond a few years is as good as forever.
  const auto micros = static_cast<int64_t>(std::min(timeout_ms * 1000.0, 1e17));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  return completionCond_.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

void DummyFW::hostBlockAdd(void* vaddr, size_t size) {
  std::lock_guard<std::mutex> lock(hostMutex_);
  hostBlocks_[reinterpret_cast<uint64_t>(vaddr)] = size;
}

void DummyFW::hostBlockRemove(void* vaddr) {
  std::lock_guard<std::mutex> lock(hostMutex_);
  hostBlocks_.erase(reinterpret_cast<uint64_t>(vaddr));
}

uint8_t* DummyFW::hostRange(uint64_t address, uint64_t size) const {
  auto block = hostBlocks_.upper_bound(address);
  if (block == hostBlocks_.begin()) return nullptr;
  --block;
  const uint64_t offset = address - block->first;
  if (offset >= block->second || size > block->second - offset) return nullptr;
  return reinterpret_cast<uint8_t*>(block->first) + offset;
}

void DummyFW::dropped(uint64_t address, uint64_t size) const {
  try {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INVALID_ADDRESS,
             "Host address " + std::to_string(address) + " (" + std::to_string(size) +
                 " bytes) for dummy device is outside its DMA memory: message dropped");
  } catch (const ZQException&) {
  }
}

bool DummyFW::toDevice(void* dst, uint64_t host, uint64_t size) {
  if (size == 0) return true;
  {
    std::lock_guard<std::mutex> lock(hostMutex_);
    if (const uint8_t* src = hostRange(host, size)) {
      memcpy(dst, src, size);
      return true;
    }
  }
  dropped(host, size);
  return false;
}

bool DummyFW::toHost(uint64_t host, const void* src, uint64_t size) {
  if (size == 0) return true;
  {
    std::lock_guard<std::mutex> lock(hostMutex_);
    if (uint8_t* dst = hostRange(host, size)) {
      memcpy(dst, src, size);
      return true;
    }
  }
  dropped(host, size);
  return false;
}

void DummyFW::workerMain() {
  std::unique_lock<std::mutex> lock(doorbellMutex_);
  running_ = true;
  doorbellCond_.notify_all();
  auto* heartbeat = field<uint32_t>(window_, kContextOffset + offsetof(LCL::fwContext, heartbeat));
  const bool answers = behaviour_.find("timeout") == std::string::npos;
  while (!stop_.load()) {
    doorbellCond_.wait_for(lock, kWorkerWake);
    if (stop_.load()) break;
    __atomic_fetch_add(heartbeat, 1, __ATOMIC_RELAXED);
    if (answers) ringHandle();
  }
  lock.unlock();
  if (exec_.joinable()) exec_.join();
}

void DummyFW::ringHandle() {
  uint8_t* control = window_ + kControlOffset;
  auto* headWord = field<uint32_t>(control, offsetof(RpcControl, head));
  const uint32_t size = __atomic_load_n(field<uint32_t>(control, offsetof(RpcControl, size)),
                                        __ATOMIC_RELAXED);
  // The tail publishes the host's requests: acquire pairs with its release.
  const uint32_t tail = __atomic_load_n(field<uint32_t>(control, offsetof(RpcControl, tail)),
                                        __ATOMIC_ACQUIRE);
  // A control block no host set up holds no ring to take messages from; a
  // tail outside the ring would never be reached.
  if (size == 0 || tail >= size) return;
  const uint64_t base = __atomic_load_n(field<uint64_t>(control, offsetof(RpcControl, base)),
                                        __ATOMIC_RELAXED);
  uint32_t head = __atomic_load_n(headWord, __ATOMIC_RELAXED);
  while (head != tail && !stop_.load()) {
    messageHandle(base + uint64_t{LCL::kRpcSlotBytes} * head);
    head = (head + 1) % size;
    __atomic_store_n(headWord, head, __ATOMIC_RELEASE);
  }
}

void DummyFW::messageHandle(uint64_t slot) {
  RpcMsg msg;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(hostMutex_);
    // A slot holds 64-bit fields and an atomic done word: it must be aligned.
    if (const uint8_t* p = slot % alignof(uint64_t) == 0 ? hostRange(slot, sizeof(msg)) : nullptr) {
      memcpy(&msg, p, sizeof(msg));
      taken = true;
    }
  }
  if (!taken) return dropped(slot, sizeof(msg));

  Outcome outcome = Outcome::Done;
  try {
    switch (msg.opcode & LCL::kRpcOpcodeMask) {
      case LCL::RPC_SEND:
      case LCL::RPC_RECV: {
        const bool send = (msg.opcode & LCL::kRpcOpcodeMask) == LCL::RPC_SEND;
        outcome = msg.flags & LCL::kRpcFlagsChain ? chainWalk(msg, send) : transfer(msg, send);
        break;
      }
      case LCL::RPC_MOVE: {
        // Device to device, both without the DDR base; the two may overlap.
        const void* src = deviceAddrTranslate(msg.devAddr, false, msg.len);
        void* dst = deviceAddrTranslate(msg.hostAddr, false, msg.len);
        memmove(dst, src, msg.len);
        break;
      }
      case LCL::RPC_EXEC:
        return execStart(slot, msg);
      default:
        break;
    }
  } catch (const std::exception&) {
    // An address outside the device's memory, already reported.
    outcome = Outcome::Failed;
  }
  if (outcome == Outcome::Done) complete(slot, failsAll() ? kFailed : 0, 0);
  if (outcome == Outcome::Failed) complete(slot, kFailed, 0);
}

DummyFW::Outcome DummyFW::transfer(const RpcMsg& msg, bool send) {
  void* device = deviceAddrTranslate(msg.devAddr, true, msg.len);
  const bool moved =
      send ? toDevice(device, msg.hostAddr, msg.len) : toHost(msg.hostAddr, device, msg.len);
  return moved ? Outcome::Done : Outcome::Dropped;
}

DummyFW::Outcome DummyFW::chainWalk(const RpcMsg& msg, bool send) {
  // The chain comes from the host first; its first descriptor is where it landed.
  if (!toDevice(deviceAddrTranslate(msg.devAddr, true, msg.len), msg.hostAddr, msg.len))
    return Outcome::Dropped;
  for (uint64_t at = msg.devAddr; at != 0;) {
    // A chain may lead back to itself: stopping gives it up.
    if (stop_.load()) return Outcome::Dropped;
    LCL::DmaDescriptor d;
    memcpy(&d, deviceAddrTranslate(at, true, sizeof(d)), sizeof(d));
    const uint64_t n = d.dma_size;
    // A link descriptor brings the next block of descriptors from the host.
    const bool link = d.sys_addr >= kDescAreaAddr && d.sys_addr - kDescAreaAddr < kDescAreaSize;
    void* device = deviceAddrTranslate(d.sys_addr, true, n);
    const bool moved = link || send ? toDevice(device, d.ext_addr, n) : toHost(d.ext_addr, device, n);
    if (!moved) return Outcome::Dropped;
    at = d.next_desc;
  }
  return Outcome::Done;
}

void DummyFW::execStart(uint64_t slot, const RpcMsg& msg) {
  // One execution at a time, so EXEC messages complete in order.
  if (exec_.joinable()) exec_.join();
  if (stop_.load()) return;
  try {
    exec_ = std::thread(&DummyFW::execMain, this, slot, msg);
  } catch (const std::exception&) {
    complete(slot, kFailed, 0);
  }
}

void DummyFW::execMain(uint64_t slot, RpcMsg msg) {
  // The command list takes execLen x 100 ns, in whole microseconds.
  const auto sleep = std::chrono::microseconds(msg.execLen / 10);
  if (sleep.count() > 0) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    stopCond_.wait_for(lock, sleep, [this] { return stop_.load(); });
  }
  if (stop_.load()) return;
  // The simulated time at 1500 ticks per millisecond.
  complete(slot, failsAll() ? kFailed : 0, uint64_t{msg.execLen} * 3 / 20);
}

void DummyFW::complete(uint64_t slot, uint32_t error, uint64_t ticks) {
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(hostMutex_);
    if (uint8_t* p = hostRange(slot, sizeof(RpcMsg))) {
      // Word by word and atomically: the host reads the slot while it waits.
      static_assert(offsetof(RpcMsg, error) % 4 == 0 && offsetof(RpcMsg, extStatus) % 4 == 0 &&
                    offsetof(RpcMsg, ticks) % 4 == 0);
      const auto store = [p](size_t offset, uint32_t value) {
        __atomic_store_n(field<uint32_t>(p, offset), value, __ATOMIC_RELAXED);
      };
      store(offsetof(RpcMsg, error), error);
      store(offsetof(RpcMsg, extStatus), 0);
      store(offsetof(RpcMsg, extStatus) + 4, 0);
      store(offsetof(RpcMsg, ticks), static_cast<uint32_t>(ticks));
      store(offsetof(RpcMsg, ticks) + 4, static_cast<uint32_t>(ticks >> 32));
      // The done bit last: a host that sees it (acquire) reads a whole reply.
      auto* opcode = field<uint16_t>(p, offsetof(RpcMsg, opcode));
      __atomic_store_n(opcode, __atomic_load_n(opcode, __ATOMIC_RELAXED) | LCL::kRpcDoneBit,
                       __ATOMIC_RELEASE);
      written = true;
    }
  }
  if (!written) return dropped(slot, sizeof(RpcMsg));
  taskReadyNotify();
}
