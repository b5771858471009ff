/*
 * Runs one PCIe device: its handle, memory allocators, command ring and model cache. initialize
 * builds them from the firmware context, checkInit calls it on first use and recovers from a
 * firmware restart, and close takes them down. A recursive mutex guards this state, so locked
 * methods may call one another; register access takes no lock and relies on handleGet to refuse a
 * closed device. When the ring does not start, rpc_ and the cache stay null.
 */
#include "LCL/TaviDevicePcie.h"

#include <filesystem>
#include <utility>

#include "LCL/TraceGroups.h"
#include "Utilities/ErrorHandling.h"
#include "Utilities/FileHelper.h"

namespace LCL {

namespace {
constexpr size_t kDeviceAlignment = 16;

// A context of major 0, minor 1 carries no usable address words.
constexpr uint32_t kLegacyVersionMask = 0xFFFF0000;
constexpr uint32_t kLegacyVersion = 0x00010000;
constexpr uint32_t kLegacyMemSizeAddr = 0xF001FF38;
constexpr uint32_t kLegacyStatusAddr = 0xF001FF40;
constexpr uint32_t kLegacyAddressWord64 = 0xF001FF50;
constexpr uint32_t kLegacyUdmaInfoAddr = 0xF001FF60;
constexpr uint32_t kLegacyAddressWord72 = 0xF001FFB0;
}  // namespace

TaviDevicePcie::TaviDevicePcie(ZQ::DEVICE_TYPES type, size_t index, CDA::CDA_Device&& device,
                               uint32_t contextAddr)
    : TaviDeviceBase(type, index),
      device_(std::make_shared<CDA::CDA_Device>()),
      contextAddr_(contextAddr) {
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::constructor");
  *device_ = std::move(device);
  // Kept from here on: the error texts of a closed device still need it.
  description_ = device_->deviceDescGet();
  for (const CDA::CDA_Device::AddressSpace& space : device_->supportedAddressSpaces())
    addressSpaces_[space.bar] = space.size;
  opModeSet(device_->isDummy() ? OpMode::DUMMY : OpMode::HARDWARE);
}

TaviDevicePcie::~TaviDevicePcie() { close(); }

void TaviDevicePcie::initialize() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::initialize");
  // Comes first, so a closed device is refused before any state is given up.
  CDA::CDA_Device& device = handleGet();
  // The old cache gives its slots back to the allocators they came from
  // before these start over, and the old ring lets its DMA buffer go first.
  initialized_ = false;
  cache_.reset();
  rpc_.reset();

  const fwContext ctx = fwContextGet();
  fwVersion_ = uint64_t{ctx.version} | uint64_t{ctx.buildHash} << 32;
  fwContextAddr_ = contextAddr_;
  device.memRead(ctx.memSizeAddr, sizeof memSizeInfo_, &memSizeInfo_);
  UdmaInfo udma{};
  device.memRead(ctx.udmaInfoAddr, sizeof udma, &udma);
  ddrBase_ = udma.ddrBase;

  // Held in a local until it has started, so a ring that fails to start does not reach rpc_.
  auto rpc = std::make_shared<TaviRPC>(device_, ctx);
  if (!rpc->initialize()) {
    // No ring: no memories to manage and no cache.
    memSizes_.clear();
    for (auto& [type, allocator] : allocators_) allocator.init(type, 0, {}, kDeviceAlignment, 0);
    initialized_ = true;
    return;
  }
  const size_t csram = memSizeGet(DeviceMemoryType::CSRAM);
  allocators_[DeviceMemoryType::CSRAM].init(DeviceMemoryType::CSRAM, csram, {}, kDeviceAlignment,
                                            kCsramBase);
  memSizes_[DeviceMemoryType::CSRAM] = csram;
  const size_t ddr = memSizeGet(DeviceMemoryType::DDR);
  allocators_[DeviceMemoryType::DDR].init(DeviceMemoryType::DDR, ddr, {}, kDeviceAlignment, 0);
  memSizes_[DeviceMemoryType::DDR] = ddr;
  rpc_ = std::move(rpc);
  cache_ = std::make_unique<ModelCache>(rpc_, &allocators_[DeviceMemoryType::DDR], ddrBase_);
  initialized_ = true;
}

void TaviDevicePcie::checkInit() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::checkInit");
  if (opModeGet() == OpMode::CLOSED) closedRefuse();
  if (!initialized_) initialize();
  // Without a ring there is no restart to look for. After one, the cache is cleared before the
  // allocator its slots come from is emptied.
  if (rpc_ && rpc_->checkAndReinit()) {
    // A restarted firmware holds none of the host's regions any more.
    if (cache_) cache_->clear();
    allocators_[DeviceMemoryType::DDR].freeAll();
    allocators_[DeviceMemoryType::CSRAM].freeAll();
  }
}

void TaviDevicePcie::close() {
  // Locking can throw, and the destructor calls this. With a deferred lock the failure is caught,
  // and the device is left as it is.
  std::unique_lock<std::recursive_mutex> lock(mutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return;
  }
  // Closed first: register access, which takes no lock, refuses from now on.
  opModeSet(OpMode::CLOSED);
  // Users go before what they use: the cache needs the ring, the ring the device. A caller that
  // still holds the pointer from ringShare keeps the ring object alive.
  cache_.reset();
  rpc_.reset();
  device_.reset();
}

RuntimeStatus TaviDevicePcie::runtimeStatusGet() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::runtimeStatusGet");
  checkInit();
  FwStatus status{};
  device_->memRead(context_.statusAddr, sizeof status, &status);
  RuntimeStatus result;
  result.temperature_C = static_cast<double>(status.temperatureC);
  result.frequency_MHz = static_cast<double>(status.frequencyMHz);
  ZQ_TRACE_MSG(TaviRuntimeStatus, 1, "TaviRuntimeStatus::", "T = %.0f C, F = %.0f MHz",
               *result.temperature_C, *result.frequency_MHz);
  return result;
}

bool TaviDevicePcie::ping() {
  try {
    // Sends an empty command region and waits up to 500 ms; whatever is thrown on the way becomes
    // false.
    const int ticket = processingStart(MemoryRegion(DeviceMemoryType::CSRAM, 0, 0), false);
    processingWait(ticket, 500.0);
    return true;
  } catch (...) {
    return false;
  }
}

// Under the lock: close deletes the cache.
void TaviDevicePcie::clearActiveModel() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (cache_) cache_->activeIdClear();
}

bool TaviDevicePcie::firmwareLoad(const std::string&, const std::string&) { return false; }

void TaviDevicePcie::regWrite(uint64_t address, uint32_t value) {
  ZQ_TRACE_SCOPE(TaviDevicePcie, 3, "TaviDevicePcie::regWrite");
  handleGet().regWrite(address, value);
}

uint32_t TaviDevicePcie::regRead(uint64_t address) {
  ZQ_TRACE_SCOPE(TaviDevicePcie, 3, "TaviDevicePcie::regRead");
  return handleGet().regRead(address);
}

void TaviDevicePcie::regBlockWrite(uint64_t address, const uint32_t* words, uint32_t count) {
  ZQ_TRACE_SCOPE(TaviDevicePcie, 3, "TaviDevicePcie::regBlockWrite");
  // The byte count is worked out in size_t: 0x40000000 words make 4 GiB, which 32 bits would turn
  // into 0.
  handleGet().memWrite(address, size_t{count} * 4, words);
}

void TaviDevicePcie::regBlockRead(uint64_t address, uint32_t* words, uint32_t count) {
  ZQ_TRACE_SCOPE(TaviDevicePcie, 3, "TaviDevicePcie::regBlockRead");
  handleGet().memRead(address, size_t{count} * 4, words);
}

fwContext TaviDevicePcie::fwContextGet() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A context with a nonzero version is kept and returned again; while the version reads 0, each
  // call asks the device anew.
  if (context_.version == 0) {
    fwContext ctx{};
    handleGet().memRead(contextAddr_, sizeof ctx, &ctx);
    // The low 16 bits do not matter: 0x00010007 matches, 0x00020000 does not. The address words
    // are replaced before the context is stored, so its users need no special case.
    if ((ctx.version & kLegacyVersionMask) == kLegacyVersion) {
      ctx.memSizeAddr = kLegacyMemSizeAddr;
      ctx.statusAddr = kLegacyStatusAddr;
      ctx.addressWord64 = kLegacyAddressWord64;
      ctx.udmaInfoAddr = kLegacyUdmaInfoAddr;
      ctx.addressWord72 = kLegacyAddressWord72;
    }
    context_ = ctx;
  }
  return context_;
}

// Works from memSizeInfo_, which initialize reads before it calls this: 4096 in ddrMB gives
// 0x100000000 bytes, 512 in csramKB gives 0x80000.
size_t TaviDevicePcie::memSizeGet(DeviceMemoryType type) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // 64 bits: 2048 MiB of DDR and more do not fit 32.
  switch (type) {
    case DeviceMemoryType::CSRAM:
      return size_t{memSizeInfo_.csramKB} << 10;
    case DeviceMemoryType::DDR:
      return size_t{memSizeInfo_.ddrMB} << 20;
    default:
      return 0;
  }
}

// CSRAM addresses gain the base in every mode but RAW, DDR addresses only in FW_DMA_VIEW. ddrBase_
// is read from the device, so initialize must have run.
uint64_t TaviDevicePcie::memAddrTranslate(const MemoryRegion& region,
                                          AddrTranslationMode mode) const {
  switch (region.type) {
    case DeviceMemoryType::CSRAM:
      return mode == RAW ? region.addr : region.addr + kCsramBase;
    case DeviceMemoryType::DDR:
      return mode == FW_DMA_VIEW ? region.addr + ddrBase_ : region.addr;
    default:
      return region.addr;
  }
}

std::string TaviDevicePcie::firmwarePathGet() const {
  std::string dir;
  ZQ::FileHelper::module_path(&dir, nullptr, false);
  return (std::filesystem::path(dir) / "FW").string();
}

// Takes no lock. The reference does not keep the device alive, so it must not be stored beyond the
// call.
CDA::CDA_Device& TaviDevicePcie::handleGet() {
  if (opModeGet() == OpMode::CLOSED || !device_) closedRefuse();
  return *device_;
}

// rpc_ is used untested, so the caller must know that a ring is running.
int TaviDevicePcie::ringProcessingStart(const MemoryRegion& commands) {
  return rpc_->processingStart(memAddrTranslate(commands, DEVICE_VIEW), commands.size);
}

// The shared pointer lets a caller go on using the ring while close drops rpc_. It is null when no
// ring started.
std::shared_ptr<TaviRPC> TaviDevicePcie::ringShare() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  checkInit();
  return rpc_;
}

// Works on the ring the caller holds, not on rpc_, which may be reset during the wait; the device
// mutex is passed along to that wait.
ProcessingResult TaviDevicePcie::ringProcessingWait(TaviRPC& rpc, int ticket, double timeout_ms) {
  ProcessingResult result;
  rpc.processingWait(ticket, timeout_ms, &mutex_, &result.duration);
  result.ticket = ticket;
  return result;
}

// handleGet dereferences device_ right after this call, so it depends on ZQ_ERROR not returning.
void TaviDevicePcie::closedRefuse() const {
  ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::DEVICE_ACCESS_ERROR,
           description_ + ": attempt to access closed device");
}

}  // namespace LCL
