/*
 * Drives a board through three XDMA device nodes: one channel for block writes, one for block
 * reads, and a mapped bypass window for registers and config rows. The constructor opens them in
 * the folder set by xdma_node_folder_set, unless the device is external, in which case nothing is
 * opened and each access is refused. Block and bypass transfers take mutex_ in turn; WriteRegister
 * and ReadRegister do not.
 */
#include "DeviceInterface/XDMADevice.h"

#include <sys/stat.h>

#include <cstring>
#include <exception>

#include "DeviceInterface/HW_ADR.h"
#include "Utilities/ErrorHandling.h"

namespace {

constexpr const char* kC2hNode = "xdma0_c2h_0";
constexpr const char* kH2cNode = "xdma0_h2c_0";
constexpr const char* kBypassNode = "xdma0_bypass";
constexpr uint32_t kPageSize = 0x200000;

std::mutex g_folder_mutex;

// Built at first use and never destroyed: usable from any static
// initialiser or destructor of a host.
std::string& folder() {
  static std::string* path = new std::string("/dev");
  return *path;
}

// Goes through xdma_node_folder, which locks g_folder_mutex, so it must not be called with that
// mutex already held.
std::string nodePath(const char* node) { return xdma_node_folder() + "/" + node; }

bool exists(const std::string& path) {
  struct stat st;
  // A failed stat for whatever reason, such as a folder that may not be searched, counts as
  // absent.
  return ::stat(path.c_str(), &st) == 0;
}

// Register stores go out as single 32-bit accesses, so two stores are two.
void storeWord(char* p, uint32_t value) {
  if (reinterpret_cast<uintptr_t>(p) % 4 == 0) {
    *reinterpret_cast<volatile uint32_t*>(p) = value;
  } else {
    // A misaligned address cannot be accessed as a uint32_t, so the bytes are copied; the
    // single-access guarantee holds for the aligned branch only.
    std::memcpy(p, &value, 4);
  }
}

uint32_t loadWord(const char* p) {
  // Volatile makes the load happen even when the caller ignores the value.
  if (reinterpret_cast<uintptr_t>(p) % 4 == 0) return *reinterpret_cast<const volatile uint32_t*>(p);
  uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

}  // namespace

// Affects later lookups only; a device that is already open keeps the nodes it opened.
void xdma_node_folder_set(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  folder() = path;
}

std::string xdma_node_folder() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return folder();
}

bool XDMADevice::exist() {
  return exists(nodePath(kC2hNode)) && exists(nodePath(kH2cNode)) && exists(nodePath(kBypassNode));
}

XDMADevice::XDMADevice(uint32_t pages, bool external)
    : page_size_(kPageSize), page_count_(pages), external_(external) {
  if (external_) return;
  try {
    c2h_.Initialize(nodePath(kC2hNode).c_str());
    h2c_.Initialize(nodePath(kH2cNode).c_str());
    // Held in a local until the steps that can throw are done, so a failure unmaps nothing twice
    // and leaves bypass_ null.
    auto bypass = std::make_unique<SRAMMapped>(1, page_size_, page_count_, 0x400000, 0, 0x400);
    bypass->Initialize(nodePath(kBypassNode).c_str());
    // RegInterface gets a raw pointer. It stays valid after the move below, since moving a
    // unique_ptr does not move the object it owns.
    reg_ = std::make_unique<RegInterface>(bypass.get());
    bypass_ = std::move(bypass);
  } catch (const std::exception& e) {
    // When an error leaves a constructor the destructor does not run, so the channels are closed
    // here. Either may not have been opened yet.
    h2c_.Close();
    c2h_.Close();
    ZQ_ERROR_CONTINUED(ZQ::ErrorType::ERROR, "XDMADevice is failed", e.what());
  }
}

XDMADevice::~XDMADevice() {
  // reg_ points into the object bypass_ owns, so it has to go first.
  reg_.reset();
  bypass_.reset();
  h2c_.Close();
  c2h_.Close();
}

// Must come first in each access: on an external device reg_ and bypass_ are null and would
// otherwise be dereferenced.
void XDMADevice::refuseExternal(const char* op) const {
  if (external_) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::NOT_INITIALIZED,
             std::string("XDMADevice::") + op + ": the device is external and has nothing opened");
  }
}

void XDMADevice::Write8(uint32_t address, uint32_t length, const uint8_t* data) {
  refuseExternal("Write8");
  std::lock_guard<std::mutex> lock(mutex_);
  h2c_.Write<unsigned char>(address, length, data);
}

void XDMADevice::Read8(uint32_t address, uint32_t length, uint8_t* data) {
  refuseExternal("Read8");
  std::lock_guard<std::mutex> lock(mutex_);
  c2h_.Read<unsigned char>(address, length, data);
}

void XDMADevice::BypassWriteConfigRegs(uint32_t slice, uint32_t pe, uint32_t offset, uint32_t nwords,
                                       const uint32_t* data) {
  refuseExternal("BypassWriteConfigRegs");
  std::lock_guard<std::mutex> lock(mutex_);
  // Four words make one 16-byte unit, the same unit offset counts in. Six words throw; zero words
  // pass.
  if (nwords % 4 != 0) {
    throw DeviceException("DeviceBypass::WriteSRAM: Not writing SRAM_WIDTH_DATA bits of data. There can be errors",
                          false);
  }
  // The small-FPGA register base, computed without wrapping, so an index out
  // of reach cannot land back inside the window.
  const uint64_t at = ((uint64_t{pe} + (uint64_t{slice} << 9)) << 15) + 0x400 + uint64_t{offset} * 16;
  // For slice 1, pe 2, offset 3 the start is (2 + 512) << 15 = 0x1010000, plus 0x400, plus 3 * 16,
  // giving 0x1010430.
  const uint64_t bytes = uint64_t{nwords} * 4;
  // A block may end exactly at the window's end. The test also runs for zero words, so an offset
  // out of reach is refused even with nothing to copy.
  if (at + bytes > bypass_->aiss_window_size) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::NOT_SUPPORTED, "address not supported: " + std::to_string(at));
  }
  if (bytes != 0) std::memcpy(bypass_->aiss_window + at, data, bytes);
}

void XDMADevice::WriteRegister(uint32_t address, uint32_t value) {
  refuseExternal("WriteRegister");
  char* p = reg_->device->GetAddrPtr(address);
  storeWord(p, value);
  // In write mode 2 the same value is stored twice, and the volatile access in storeWord keeps the
  // compiler from merging the pair.
  if (reg_->device->write_mode == 2) storeWord(p, value);
}

uint32_t XDMADevice::ReadRegister(uint32_t address) {
  refuseExternal("ReadRegister");
  return loadWord(reg_->device->GetAddrPtr(address));
}

void XDMADevice::BypassWrite8(uint32_t address, uint32_t length, const uint8_t* data) {
  refuseExternal("BypassWrite8");
  std::lock_guard<std::mutex> lock(mutex_);
  // The address is resolved before the length is tested, so GetAddrPtr sees empty transfers too;
  // only the copy is skipped.
  char* p = reg_->device->GetAddrPtr(address, length);
  if (length != 0) std::memcpy(p, data, length);
}

void XDMADevice::BypassRead8(uint32_t address, uint32_t length, uint8_t* data) {
  refuseExternal("BypassRead8");
  std::lock_guard<std::mutex> lock(mutex_);
  const char* p = reg_->device->GetAddrPtr(address, length);
  if (length != 0) std::memcpy(data, p, length);
}
