// The device handle over the module entry points or a simulated device, its
// BAR layouts, the session that keeps a scan's devices alive, and the device
// scan.
#include "cda/cda_interface_class.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "Utilities/ErrorHandling.h"
#include "cda/cda_list.h"
#include "cda/cda_log.h"
#include "cda/cda_module.h"
#include "cda/cda_params.h"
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
                                                                  const char* line,
                                                                  const char* func,
                                                                  uint64_t address) {
  report(throwOnError, __FILE__, line, func, ZQ::ZQErrorID::NOT_SUPPORTED,
         h.deviceDescGet() + ": device address 0x" + hex(address) + " is not mapped to BAR");
}

// The PCIe module keeps process-wide state (its driver folder, the session
// count, each session's count of open devices and the driver it loaded):
// scans, the ends of sessions and the openings and closings of PCI devices
// take turns, whoever owns the scanner. Never destroyed, since sessions may
// end during the process's exit.
std::recursive_mutex& moduleMutex() {
  static std::recursive_mutex& mutex = *new std::recursive_mutex;
  return mutex;
}

void closeDevice(pci_dev* opened) {
  std::lock_guard<std::recursive_mutex> lock(moduleMutex());
  hw_close_device(opened);
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void reportPastBar(const CDA_Device& h,
                                                                bool throwOnError,
                                                                const char* line,
                                                                const char* func, uint64_t end) {
  report(throwOnError, __FILE__, line, func, ZQ::ZQErrorID::NOT_SUPPORTED,
         h.deviceDescGet() + ": end of memory block 0x" + hex(end) + " is out of BAR range");
}

}  // namespace

// Reports a failure at the operation's own place, by the handle's policy.
#define CDA_DEVICE_FAIL(code, text) \
  report(throwOnError_, __FILE__, ZQ_STRINGIFY(__LINE__), __PRETTY_FUNCTION__, (code), (text))
// A failed module or simulated-device call.
#define CDA_DEVICE_CALL_FAILED(rc) \
  reportCall(throwOnError_, __FILE__, ZQ_STRINGIFY(__LINE__), __PRETTY_FUNCTION__, (rc))
// The operation's own line and function, for the address translation to report at.
#define CDA_DEVICE_PLACE ZQ_STRINGIFY(__LINE__), __PRETTY_FUNCTION__

CDA_Session::~CDA_Session() {
  if (!handle_) return;
  std::lock_guard<std::recursive_mutex> lock(moduleMutex());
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
      closeDevice(openRecord_);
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
    int rc;
    {
      std::lock_guard<std::recursive_mutex> lock(moduleMutex());
      rc = hw_open_device(record_->session, record_, nullptr, &opened);
    }
    if (rc != CDA_SUCCESS) CDA_DEVICE_CALL_FAILED(rc);
    openRecord_ = static_cast<pci_dev*>(opened);
  }
  // What was opened here is closed again when the rest fails, so that the
  // next operation starts over.
  auto closeAgain = [this] {
    if (openDummy())
      openRecord_->opened = 0;
    else
      closeDevice(openRecord_);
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

int32_t CDA_Device::translate(uint64_t address, uint64_t* offset, const char* line,
                              const char* func) const {
  const BARMapper::BARWindow* w = findWindow(layoutIndex_, address);
  if (!w) reportNotMapped(*this, throwOnError_, line, func, address);
  *offset = address - w->base;
  return w->bar;
}

int32_t CDA_Device::translateBlock(uint64_t address, size_t size, uint64_t* offset,
                                   const char* line, const char* func) const {
  const int32_t bar = translate(address, offset, line, func);
  // The block must end before the BAR's end; compared as a remainder, since
  // offset + size may wrap.
  const uint64_t barSize = openRecord_->res[bar].size;
  if (*offset >= barSize || size >= barSize - *offset)
    reportPastBar(*this, throwOnError_, line, func, address + size);
  return bar;
}

uint32_t CDA_Device::regRead(uint64_t address) {
  ensureInitialized();
  uint64_t offset;
  const int32_t bar = translate(address, &offset, CDA_DEVICE_PLACE);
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
  const int32_t bar = translate(address, &offset, CDA_DEVICE_PLACE);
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
  const int32_t bar = translateBlock(address, size, &offset, CDA_DEVICE_PLACE);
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
  const int32_t bar = translateBlock(address, size, &offset, CDA_DEVICE_PLACE);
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

namespace {

constexpr param didvid(uint16_t did, uint16_t vid) {
  param p{};
  p.type = PARAM_DIDVID;
  p.didvid = {did, vid, PARAM_ANY32};
  return p;
}

// What each type scan asks the module for. A generation-1 card and a
// generation-1.1 card share their identifiers; the chip-id register tells them
// apart.
constinit param ID_TAVI_1P1 = didvid(0x0100, 0x1E5C);
constinit param ID_BIG_FPGA_1P1 = didvid(0x8011, 0x10EE);
constinit param ID_TAVI = didvid(0x0100, 0x1E5C);
constinit param ID_BIG_FPGA = didvid(0x8011, 0x10EE);

struct ParamListFree {
  void operator()(slist* list) const { free_list(list); }
};

}  // namespace

struct CDA_System::TypeScan {
  param* ids;
  ZQ::DEVICE_TYPES type;
  const char* name;
  uint64_t chipIdAddress;
  uint32_t accepted[2];
  size_t acceptedCount;

  bool accepts(uint32_t chipId) const {
    return std::find(accepted, accepted + acceptedCount, chipId) != accepted + acceptedCount;
  }
};

CDA_System::~CDA_System() { devices_.clear(); }

void CDA_System::releaseResources() { devices_.clear(); }

void CDA_System::initialize() {
  static const TypeScan scans[] = {
      {&ID_TAVI_1P1, ZQ::TAVI_1P1, "TAVI_1P1", 0xF2020034, {0x039D81AD, 0x04CA0202}, 2},
      {&ID_BIG_FPGA_1P1, ZQ::BIG_FPGA_1P1, "BIG_FPGA_1P1", 0xF2020034, {0x039D81AD, 0x04CA0202}, 2},
      {&ID_TAVI, ZQ::TAVI, "TAVI", 0xF2000000, {0xFE019197}, 1},
      {&ID_BIG_FPGA, ZQ::BIG_FPGA, "BIG_FPGA", 0xF2000000, {0xFE019197}, 1},
  };
  std::lock_guard<std::recursive_mutex> lock(moduleMutex());
  ZQ_TRACE_SCOPE(CDA_System, 1, "CDA_System::initialize");
  initialized_ = false;
  devices_.clear();
  mod_set_mod_path(driverPathGet().c_str());
  for (const TypeScan& scan : scans) scanDevType(scan);
  initialized_ = true;
}

void CDA_System::scanDevType(const TypeScan& scan) {
  ZQTrace::Tracer tracer(ZQTrace::getTracingFacility(), &__zq_trace_CDA_System,
                         "CDA_System::initialize::scan_dev_type", 3, "%hx:%hx",
                         scan.ids->didvid.vid, scan.ids->didvid.did);
  // The list and the session are released on every way out, a failure included.
  std::unique_ptr<slist, ParamListFree> params(create_list(true));
  if (params) push_data(params.get(), scan.ids);
  // Without its filter the module would list, and the probe open, every PCI function.
  if (!params || params->count != 1)
    ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::OPERATION_FAILED,
             cdaErrorText(CDA_ERR_NO_MEMORY));
  void* handle = nullptr;
  if (const int rc = hw_init(params.get(), &handle); rc != CDA_SUCCESS)
    ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::OPERATION_FAILED, cdaErrorText(rc));
  std::shared_ptr<CDA_Session> session;
  try {
    session = std::make_shared<CDA_Session>(handle);
  } catch (...) {
    hw_release(handle);
    throw;
  }
  // Simulated devices stand in for generation-1 cards and prototypes only.
  // Added once the session is owned: a type error of the configuration
  // propagates, and the session ends with it.
  if (scan.type <= ZQ::DEV_DUMMY) dummy_devices_add(static_cast<::session*>(handle));
  if (__zq_trace_CDA_System >= 3)
    ZQTrace::getTracingFacility()->traceDo(ZQTrace::TracingFacility::TraceType::Message,
                                           "CDA_System::initialize::hw_init", 3, nullptr, 0);
  void* listed = nullptr;
  if (const int rc = hw_list_devices(handle, &listed); rc != CDA_SUCCESS)
    ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQ::ZQErrorID::OPERATION_FAILED, cdaErrorText(rc));
  auto* list = static_cast<slist*>(listed);
  std::vector<pci_dev*> found;
  for (void* d = iterate(list, list->per_thread); d; d = next(list))
    found.push_back(static_cast<pci_dev*>(d));
  ZQ_TRACE_MSG(CDA_System, 3, "CDA_System::initialize::hw_list_devices", "Found %zu devices",
               found.size());
  for (pci_dev* record : found) {
    if (record->domain != PCI_DOMAIN_DUMMY && !probe(session, scan, record)) continue;
    devices_[scan.type].push_back({session, record, scan.name});
  }
}

bool CDA_System::probe(const std::shared_ptr<CDA_Session>& session, const TypeScan& scan,
                       pci_dev* record) {
  try {
    // Opens the device for the read and closes it again at its end.
    CDA_Device handle(session, scan.type, 0, scan.name, record, true);
    return scan.accepts(handle.regRead(scan.chipIdAddress));
  } catch (const std::exception&) {
    return false;  // not this type's, or not usable: skipped without a report
  }
}

size_t CDA_System::deviceCountGet(ZQ::DEVICE_TYPES type) {
  if (!initialized_) initialize();
  const auto it = devices_.find(type);
  return it == devices_.end() ? 0 : it->second.size();
}

CDA_Device CDA_System::deviceGet(ZQ::DEVICE_TYPES type, unsigned long index) {
  if (!initialized_) initialize();
  const auto it = devices_.find(type);
  if (it == devices_.end() || index >= it->second.size()) return CDA_Device();
  const DeviceDesc& desc = it->second[index];
  return CDA_Device(desc.session, type, index, desc.name, desc.record, false);
}

}  // namespace CDA
