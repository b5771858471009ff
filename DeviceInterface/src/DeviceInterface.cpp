/*
 * Sets up memory windows and turns accelerator addresses into host pointers inside them.
 * Initialize fills the window pointers together with their sizes, and GetAddrPtr refuses whatever
 * those sizes do not cover, so it has to come after Initialize. A RegInterface copies the pointers
 * at construction and must be built after that too. The DMA channel classes set up no window; they
 * hold a file descriptor for positioned transfers instead.
 */
#include "DeviceInterface/DeviceInterface.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "DeviceInterface/HW_ADR.h"
#include "LegacyTrace.h"
#include "Utilities/ErrorHandling.h"

DeviceException::DeviceException(const std::string& message, bool with_errno) : message_(message) {
  // errno is read at this moment, so the exception has to be built before another library call can
  // change it.
  if (with_errno) message_ += " : " + std::to_string(errno) + " : ";
}

const char* DeviceException::what() const noexcept { return message_.c_str(); }

DeviceInterface::~DeviceInterface() = default;

char* DeviceInterface::GetAddrPtr(uint32_t address) { return GetAddrPtr(address, 4); }

char* DeviceInterface::GetAddrPtr(uint32_t address, uint32_t length) {
  char* window = nullptr;
  // Held in 64 bits so that offset + length below cannot wrap for a length near 4 GiB.
  uint64_t offset = 0;
  uint64_t size = 0;
  // The order of the tests decides overlaps: with g_aiss_addr 0 the AISS range starts at 0 and
  // covers the DDR range, so address 0x100 resolves to the AISS window.
  if (HW_ADR::in_aiss(address, 0xC00000)) {
    window = aiss_window;
    offset = address - HW_ADR::get_aiss_adr_start();
    size = aiss_window_size;
  } else if (HW_ADR::in_cpuss_apb(address)) {
    window = cpuss_apb_window;
    offset = address - HW_ADR::kCpussApbBase;
    size = cpuss_apb_window_size;
  } else if (HW_ADR::in_dtcm(address)) {
    window = dtcm_window;
    offset = address - HW_ADR::kDtcmBase;
    size = dtcm_window_size;
  } else if (HW_ADR::in_ddr(address)) {
    window = ddr_window;
    offset = address;
    size = ddr_window_size;
  }
  // Only what is really set up behind the window is reachable.
  if (window == nullptr || offset + length > size) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::NOT_SUPPORTED, "address not supported: " + std::to_string(address));
  }
  return window + offset;
}

BypassDevice::~BypassDevice() {
  if (aiss_window != nullptr) ::munmap(aiss_window, aiss_window_size);
}

void BypassDevice::Initialize(const char* path) {
  ZQ_TRACE_SCOPE(LegacyTrace, 1, "virtual void BypassDevice::Initialize(const char*)");
  try {
    const int fd = ::open(path, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) throw DeviceException("DeviceBypass::Initialize: cannot open the device", false);
    const uint32_t bytes = page_size * page_count;
    // The mapping stays valid after the descriptor is closed, so no descriptor has to be kept.
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) throw DeviceException("DeviceBypass::Initialize: mmap failed", false);
    // An earlier window is released once its replacement exists; a failed call leaves the old one
    // in place.
    if (aiss_window != nullptr) ::munmap(aiss_window, aiss_window_size);
    aiss_window = static_cast<char*>(map);
    aiss_window_size = bytes;
  } catch (const DeviceException& e) {
    ZQ_ERROR_CONTINUED(ZQ::ErrorType::ERROR, "DeviceBypass::Initialize failed", e.what());
  }
}

SRAMMapped::~SRAMMapped() = default;

VirtualDevice::~VirtualDevice() {
  std::free(aiss_window);
  std::free(dtcm_window);
  std::free(cpuss_apb_window);
  std::free(ddr_window);
}

void VirtualDevice::Initialize(const char*) {
  ZQ_TRACE_SCOPE(LegacyTrace, 1, "virtual void VirtualDevice::Initialize(const char*)");
  try {
    const uint32_t bytes = page_size * page_count;
    // free accepts null, so a first call works like a repeated one. The size becomes 0 on failure,
    // which makes GetAddrPtr refuse the window.
    const auto window = [](char*& at, uint64_t& size, uint64_t bytes) {
      std::free(at);
      at = static_cast<char*>(std::malloc(bytes));
      size = at != nullptr ? bytes : 0;
      if (at == nullptr) throw DeviceException("DeviceBypass::Initialize: allocation failed", false);
    };
    window(aiss_window, aiss_window_size, bytes);
    for (uint32_t i = 0; i < bytes; ++i) aiss_window[i] = static_cast<char>(i % 256);
    window(dtcm_window, dtcm_window_size, HW_ADR::kDtcmEnd - HW_ADR::kDtcmBase);
    window(cpuss_apb_window, cpuss_apb_window_size, HW_ADR::kCpussApbEnd - HW_ADR::kCpussApbBase);
    window(ddr_window, ddr_window_size, HW_ADR::kDdrEnd);
  } catch (const DeviceException& e) {
    ZQ_ERROR_CONTINUED(ZQ::ErrorType::ERROR, "DeviceBypass::Initialize failed", e.what());
  }
}

DMADevice::~DMADevice() { Close(); }

void DMADevice::Initialize(const char* path) {
  // Closing first keeps a repeated Initialize from leaking the earlier descriptor. Neither
  // function takes the mutex, so no transfer may be running.
  Close();
  fd = ::open(path, O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) throw DeviceException("DeviceBypass::Initialize: cannot open the device", false);
}

void DMADevice::Close() {
  if (fd != -1) ::close(fd);
  fd = -1;
}

C2HDevice::~C2HDevice() = default;

H2CDevice::~H2CDevice() = default;

RegInterface::~RegInterface() = default;
