// The device handle over the module entry points or a simulated device, its
// BAR layouts, and the session that keeps a scan's devices alive.
#include "cda/cda_interface_class.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "Utilities/ErrorHandling.h"
#include "cda/cda_list.h"
#include "cda/cda_log.h"
#include "cda/cda_module.h"
#include "cda/hwacc_dummy.h"

namespace CDA {

// Which BAR serves which range of device addresses, per device type and BAR
// sizes. The first matching row wins, and within a row the first window.
struct BARMapper {
  struct BARWindow {
    int32_t bar;
    uint64_t size;  // 0 ends the row's windows
    uint64_t base;  // first device address of the window
  };
  struct BARLayout {
    uint32_t type;
    BARWindow windows[6];
  };
  static const BARLayout s_BARLayouts[7];
};

const BARMapper::BARLayout BARMapper::s_BARLayouts[7] = {
    {ZQ::TAVI, {{0, 0x10000000, 0xF0000000}}},
    {ZQ::TAVI, {{0, 0x4000000, 0xF0000000}}},
    {ZQ::BIG_FPGA, {{2, 0x10000000, 0xF0000000}}},
    {ZQ::TAVI_1P1, {{0, 0x10000000, 0xF0000000}}},
    {ZQ::TAVI_1P1, {{0, 0x100000, 0xF2000000}, {2, 0x20000, 0xF2200000}}},
    {ZQ::BIG_FPGA_1P1, {{2, 0x10000000, 0xF0000000}}},
    // Below 0x1000 BAR 0, from there to 0xFFFF BAR 2.
    {ZQ::BIG_FPGA, {{0, 0x1000, 0}, {2, 0x10000, 0}}},
};

namespace {

constexpr int kLayoutCount = 7;
constexpr uint32_t kIrqTypeLegacy = 1;
// The largest number of microseconds a signed 32-bit timeout holds, in seconds.
constexpr double kLongestTimedWait = 2147.483647;

const char* typeName(ZQ::DEVICE_TYPES type) {
  switch (type) {
    case ZQ::DEV_TYPE_MIN: return "DEV_TYPE_MIN";
    case ZQ::SIMULATOR: return "SIMULATOR";
    case ZQ::FPGA: return "FPGA";
    case ZQ::BIG_FPGA: return "BIG_FPGA";
    case ZQ::TAVI: return "TAVI";
    case ZQ::DEV_DUMMY: return "DEV_DUMMY";
    case ZQ::EDGETPU: return "EDGETPU";
    case ZQ::MYRIAD: return "MYRIAD";
    case ZQ::GPU: return "GPU";
    case ZQ::DLA_ONLY: return "DLA_ONLY";
    case ZQ::DLA_FALLBACK: return "DLA_FALLBACK";
    case ZQ::BIG_FPGA_1P1: return "BIG_FPGA_1P1";
    case ZQ::TAVI_1P1: return "TAVI_1P1";
    case ZQ::DEV_TYPE_CNT: return "DEV_TYPE_CNT";
  }
  return "UNKNOWN";
}

int deduceLayout(ZQ::DEVICE_TYPES type, const pci_dev* record) {
  for (int row = 0; row < kLayoutCount; ++row) {
    const BARMapper::BARLayout& layout = BARMapper::s_BARLayouts[row];
    if (layout.type != static_cast<uint32_t>(type)) continue;
    bool match = true;
    for (const BARMapper::BARWindow& w : layout.windows) {
      if (w.size == 0) break;
      if (record->res[w.bar].size != w.size) match = false;
    }
    if (match) return row;
  }
  return -1;
}

// The window of the row that holds the address; null when none does.
const BARMapper::BARWindow* findWindow(int32_t row, uint64_t address) {
  for (const BARMapper::BARWindow& w : BARMapper::s_BARLayouts[row].windows) {
    if (w.size == 0) break;
    if (address >= w.base && address - w.base < w.size) return w.bar >= 0 ? &w : nullptr;
  }
  return nullptr;
}

std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string cdaErrorText(int rc) {
  return std::string("CDA error: ") + cda_error_text(rc) + ". Details: " + cda_last_error() + "(" +
         cda_last_error_location() + ")";
}

// Failures are reported out of line, so that the accesses stay small.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void report(bool throwOnError, const char* file,
                                                         const char* line, const char* func,
                                                         ZQ::ZQErrorID code,
                                                         const std::string& text) {
  if (throwOnError) throw std::runtime_error(text);
  ZQ::ErrorHandling::errorAdd(file, line, func, ZQ::ErrorType::CRITICAL, code, text);
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void reportCall(bool throwOnError, const char* file,
                                                             const char* line, const char* func,
                                                             int rc) {
  report(throwOnError, file, line, func, ZQ::ZQErrorID::OPERATION_FAILED, cdaErrorText(rc));
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void reportNotMapped(const CDA_Device& h,
                                                                  bool throwOnError,
                                                                  const char* func,
                                                                  uint64_t address) {
  report(throwOnError, __FILE__, ZQ_STRINGIFY(__LINE__), func, ZQ::ZQErrorID::NOT_SUPPORTED,
         h.deviceDescGet() + ": device address 0x" + hex(address) + " is not mapped to BAR");
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void reportPastBar(const CDA_Device& h,
                                                                bool throwOnError,
                                                                const char* func, uint64_t end) {
  report(throwOnError, __FILE__, ZQ_STRINGIFY(__LINE__), func, ZQ::ZQErrorID::NOT_SUPPORTED,
         h.deviceDescGet() + ": end of memory block 0x" + hex(end) + " is out of BAR range");
}

}  // namespace

// Reports a failure at the operation's own place, by the handle's policy.
#define CDA_DEVICE_FAIL(code, text) \
  report(throwOnError_, __FILE__, ZQ_STRINGIFY(__LINE__), __PRETTY_FUNCTION__, (code), (text))
// A failed module or simulated-device call.
#define CDA_DEVICE_CALL_FAILED(rc) \
  reportCall(throwOnError_, __FILE__, ZQ_STRINGIFY(__LINE__), __PRETTY_FUNCTION__, (rc))

CDA_Session::~CDA_Session() {
  if (!handle_) return;
  remove_dummy_device(static_cast<session*>(handle_));
  hw_release(handle_);
}

CDA_Device::BAR_Opts::BAR_Opts(uint8_t width, uint8_t bar) : list_(create_opts()) {
  if (!list_) return;
  bar_option option{OPTION_BAR, sizeof(bar_option), width, bar};
  add_opt(list_, &option);
  // A list without its option would select BAR 0: none at all is the safe answer.
  if (static_cast<slist*>(list_)->count != 1) {
    realease_opts(list_);
    list_ = nullptr;
  }
}

CDA_Device::BAR_Opts::~BAR_Opts() {
  if (list_) realease_opts(list_);
}

CDA_Device::BAR_Opts::BAR_Opts(BAR_Opts&& other) noexcept : list_(other.list_) {
  other.list_ = nullptr;
}

CDA_Device::BAR_Opts& CDA_Device::BAR_Opts::operator=(BAR_Opts&& other) noexcept {
  if (this != &other) {
    if (list_) realease_opts(list_);
    list_ = other.list_;
    other.list_ = nullptr;
  }
  return *this;
}

CDA_Device::CDA_Device(const std::shared_ptr<CDA_Session>& session, ZQ::DEVICE_TYPES type,
                       unsigned long index, const char* name, void* record, bool throwOnError)
    : session_(session),
      type_(type),
      index_(index),
      name_(name ? name : ""),
      record_(static_cast<pci_dev*>(record)),
      throwOnError_(throwOnError) {}

CDA_Device::~CDA_Device() { release(); }

CDA_Device::CDA_Device(CDA_Device&& other) noexcept { *this = std::move(other); }

CDA_Device& CDA_Device::operator=(CDA_Device&& other) noexcept {
  if (this == &other) return *this;
  release();
  session_ = std::move(other.session_);
  type_ = other.type_;
  index_ = other.index_;
  name_ = other.name_;
  record_ = other.record_;
  openRecord_ = other.openRecord_;
  barOpts_ = std::move(other.barOpts_);
  layoutIndex_ = other.layoutIndex_;
  initialized_.store(other.initialized_.load());
  irqLocked_.store(other.irqLocked_.load());
  throwOnError_ = other.throwOnError_;
  other.barOpts_.clear();
  other.reset();
  return *this;
}

void CDA_Device::release() noexcept {
  if (irqLocked_ && record_ && !isDummy()) interrupt_unlock(record_);
  if (openRecord_) {
    if (openDummy())
      openRecord_->opened = 0;
    else
      hw_close_device(openRecord_);
  }
  barOpts_.clear();
  reset();
}

void CDA_Device::reset() noexcept {
  session_.reset();
  type_ = ZQ::DEV_TYPE_MIN;
  index_ = 0;
  name_ = "";
  record_ = nullptr;
  openRecord_ = nullptr;
  layoutIndex_ = -1;
  initialized_ = false;
  irqLocked_ = false;
  throwOnError_ = false;
}

bool CDA_Device::isDummy() const { return record_ && record_->domain == PCI_DOMAIN_DUMMY; }

bool CDA_Device::openDummy() const { return openRecord_->domain == PCI_DOMAIN_DUMMY; }

void CDA_Device::initialize() {
  std::lock_guard<std::mutex> lock(openMutex_);
  if (initialized_.load(std::memory_order_relaxed)) return;
  if (!record_) CDA_DEVICE_FAIL(ZQ::ZQErrorID::OPERATION_FAILED, deviceDescGet() + ": no device record");
  if (isDummy()) {
    openRecord_ = record_;
    record_->opened = 1;
  } else {
    void* opened = nullptr;
    const int rc = hw_open_device(record_->session, record_, nullptr, &opened);
    if (rc != CDA_SUCCESS) CDA_DEVICE_CALL_FAILED(rc);
    openRecord_ = static_cast<pci_dev*>(opened);
  }
  // What was opened here is closed again when the rest fails, so that the
  // next operation starts over.
  auto closeAgain = [this] {
    if (openDummy())
      openRecord_->opened = 0;
    else
      hw_close_device(openRecord_);
    openRecord_ = nullptr;
    barOpts_.clear();
  };
  layoutIndex_ = deduceLayout(type_, record_);
  if (layoutIndex_ < 0) {
    ZQ_TRACE_MSG(CDA_System, 2, "CDA_System::layout_deduce", "%s -> failed to deduce",
                 typeName(type_));
    closeAgain();
    CDA_DEVICE_FAIL(ZQ::ZQErrorID::OPERATION_FAILED, deviceDescGet() + ": failed to deduce BAR layout");
  }
  ZQ_TRACE_MSG(CDA_System, 2, "CDA_System::layout_deduce", "%s -> %d", typeName(type_),
               layoutIndex_);
  barOpts_.clear();
  barOpts_.resize(PCI_BAR_COUNT);
  for (int k = 0; k < PCI_BAR_COUNT; ++k) {
    if (record_->res[k].type == PCI_RES_NONE) continue;
    barOpts_[k] = BAR_Opts(32, static_cast<uint8_t>(k));
    if (!barOpts_[k].list()) {
      const std::string text = cdaErrorText(CDA_ERR_NO_MEMORY);
      closeAgain();
      layoutIndex_ = -1;
      CDA_DEVICE_FAIL(ZQ::ZQErrorID::OPERATION_FAILED, text);
    }
  }
  initialized_.store(true, std::memory_order_release);
}

int32_t CDA_Device::translate(uint64_t address, uint64_t* offset, const char* func) const {
  const BARMapper::BARWindow* w = findWindow(layoutIndex_, address);
  if (!w) reportNotMapped(*this, throwOnError_, func, address);
  *offset = address - w->base;
  return w->bar;
}

int32_t CDA_Device::translateBlock(uint64_t address, size_t size, uint64_t* offset,
                                   const char* func) const {
  const int32_t bar = translate(address, offset, func);
  // The block must end before the BAR's end; compared as a remainder, since
  // offset + size may wrap.
  const uint64_t barSize = openRecord_->res[bar].size;
  if (*offset >= barSize || size >= barSize - *offset)
    reportPastBar(*this, throwOnError_, func, address + size);
  return bar;
}

uint32_t CDA_Device::regRead(uint64_t address) {
  ensureInitialized();
  uint64_t offset;
  const int32_t bar = translate(address, &offset, __PRETTY_FUNCTION__);
  uint32_t value;
  if (openDummy()) {
    const auto* word =
        reinterpret_cast<const uint32_t*>(openRecord_->res[bar].base + (offset & ~uint64_t{3}));
    // Registers of a simulated device are shared with its firmware's threads:
    // reads acquire what the firmware published before (the ring's head),
    // writes release what the host wrote before (the ring's tail).
    value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  } else if (const int rc = regread32(openRecord_, offset, &value, barOpts_[bar].list());
             rc != CDA_SUCCESS) {
    CDA_DEVICE_CALL_FAILED(rc);
  }
  ZQ_TRACE_MSG(CDA_System, 3, "CDA_System::CDA_Device::regRead", "R BAR%1zu:0x%010zx -> 0x%08x",
               static_cast<size_t>(bar), static_cast<size_t>(offset), value);
  return value;
}

void CDA_Device::regWrite(uint64_t address, uint32_t value) {
  ensureInitialized();
  uint64_t offset;
  const int32_t bar = translate(address, &offset, __PRETTY_FUNCTION__);
  if (openDummy()) {
    auto* word = reinterpret_cast<uint32_t*>(openRecord_->res[bar].base + (offset & ~uint64_t{3}));
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
  } else if (const int rc = regwrite32(openRecord_, offset, value, barOpts_[bar].list());
             rc != CDA_SUCCESS) {
    CDA_DEVICE_CALL_FAILED(rc);
  }
  ZQ_TRACE_MSG(CDA_System, 3, "CDA_System::CDA_Device::regWrite", "W BAR%1zu:0x%010zx <- 0x%08x",
               static_cast<size_t>(bar), static_cast<size_t>(offset), value);
}

void CDA_Device::memRead(uint64_t address, size_t size, void* buf) {
  ensureInitialized();
  uint64_t offset;
  const int32_t bar = translateBlock(address, size, &offset, __PRETTY_FUNCTION__);
  if (openDummy()) {
    dummy_read_data_block(openRecord_, static_cast<size_t>(bar), offset, buf, size);
  } else {
    uint64_t length = size;
    if (const int rc = regread(openRecord_, offset, buf, &length, barOpts_[bar].list());
        rc != CDA_SUCCESS)
      CDA_DEVICE_CALL_FAILED(rc);
  }
  ZQ_TRACE_MSG(CDA_System, 3, "CDA_System::CDA_Device::memRead", "R BAR%1zu:0x%010zx (0x%zx bytes)",
               static_cast<size_t>(bar), static_cast<size_t>(offset), size);
}

void CDA_Device::memWrite(uint64_t address, size_t size, const void* buf) {
  ensureInitialized();
  uint64_t offset;
  const int32_t bar = translateBlock(address, size, &offset, __PRETTY_FUNCTION__);
  if (openDummy()) {
    dummy_write_data_block(openRecord_, static_cast<size_t>(bar), offset, buf, size);
  } else if (const int rc = regwrite(openRecord_, offset, const_cast<void*>(buf), size,
                                     barOpts_[bar].list());
             rc != CDA_SUCCESS) {
    CDA_DEVICE_CALL_FAILED(rc);
  }
  ZQ_TRACE_MSG(CDA_System, 3, "CDA_System::CDA_Device::memWrite", "W BAR%1zu:0x%010zx (0x%zx bytes)",
               static_cast<size_t>(bar), static_cast<size_t>(offset), size);
}

CDA_Device::AllocMemDesc CDA_Device::memAlloc(size_t size) {
  ensureInitialized();
  AllocMemDesc desc;
  const int rc = openDummy() ? dummy_memalloc(openRecord_, size, &desc.vaddr, &desc.paddr)
                             : memalloc(openRecord_, size, &desc.vaddr, &desc.paddr, nullptr);
  if (rc != CDA_SUCCESS) CDA_DEVICE_CALL_FAILED(rc);
  desc.size = size;
  return desc;
}

void CDA_Device::memFree(const AllocMemDesc& desc) {
  // Not opened: the module refuses the missing record.
  const int rc = openRecord_ && openDummy() ? dummy_memfree(openRecord_, desc.vaddr)
                                            : memfree(openRecord_, desc.vaddr);
  if (rc != CDA_SUCCESS) CDA_DEVICE_CALL_FAILED(rc);
}

void CDA_Device::memMap(MapMemDesc& desc) {
  ensureInitialized();
  const int rc = openDummy() ? dummy_memmap(openRecord_, desc.buffer, desc.size, desc.sg_list,
                                            &desc.sg_list_bytes)
                             : memmap(openRecord_, desc.buffer, desc.size, desc.sg_list,
                                      &desc.sg_list_bytes, nullptr);
  if (rc != CDA_SUCCESS) CDA_DEVICE_CALL_FAILED(rc);
}

void CDA_Device::memUnmap(const MapMemDesc& desc) {
  if (openRecord_ && openDummy()) return;
  if (const int rc = memunmap(openRecord_, desc.buffer); rc != CDA_SUCCESS)
    CDA_DEVICE_CALL_FAILED(rc);
}

bool CDA_Device::interruptWait(bool flag, double seconds) {
  ensureInitialized();
  // Ring polls wait without the device lock: the first waits of several
  // threads lock once, and a refused lock is tried again by the next wait.
  if (!irqLocked_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(openMutex_);
    if (!irqLocked_.load(std::memory_order_relaxed)) {
      if (!openDummy()) {
        if (const int rc = interrupt_lock(openRecord_, kIrqTypeLegacy, 1, nullptr); rc != CDA_SUCCESS)
          CDA_DEVICE_CALL_FAILED(rc);
      }
      irqLocked_.store(true, std::memory_order_release);
    }
  }
  // NaN and everything out of range waits without limit.
  const int micros =
      seconds >= 0 && seconds < kLongestTimedWait ? static_cast<int>(seconds * 1000000.0) : -1;
  if (openDummy()) return dummy_task_wait(openRecord_, flag, micros / 1000.0);
  const int rc = interrupt_request(openRecord_, 0, micros, flag, nullptr);
  if (rc == CDA_SUCCESS) return true;
  if (rc == CDA_TIMEOUT_EXPIRED) return false;
  CDA_DEVICE_CALL_FAILED(rc);
}

std::vector<CDA_Device::AddressSpace> CDA_Device::supportedAddressSpaces() {
  ensureInitialized();
  std::vector<AddressSpace> spaces;
  for (int k = 0; k < PCI_BAR_COUNT; ++k) {
    if (record_->res[k].type != PCI_RES_NONE)
      spaces.push_back({static_cast<uint64_t>(k), record_->res[k].size});
  }
  return spaces;
}

void CDA_Device::dummyInterruptGenerate() {
  if (isDummy()) dummy_device_signal(record_);
}

std::string CDA_Device::deviceDescGet() const {
  std::ostringstream text;
  text << name_ << "[ #" << index_;
  if (record_) text << ", bus " << static_cast<int>(record_->bus) << ", dev " << static_cast<int>(record_->dev);
  text << " ]";
  return text.str();
}

}  // namespace CDA
