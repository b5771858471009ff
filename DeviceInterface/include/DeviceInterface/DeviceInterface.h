#pragma once
// Memory windows onto an FPGA prototype for the legacy XDMA backend: a
// mapped bypass node, host memory standing in for it, and the DMA channel
// nodes; a register view over a window; the exception they throw.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include <unistd.h>

#include "DeviceInterface/DeviceBase.h"

class ZQ_DEVIF_EXPORT DeviceException : public std::exception {
 public:
  // with_errno appends " : " + errno in decimal + " : ".
  DeviceException(const std::string& message, bool with_errno);
  const char* what() const noexcept override;

 private:
  std::string message_;
};

class ZQ_DEVIF_EXPORT DeviceInterface {
 public:
  explicit DeviceInterface(uint32_t write_mode = 1) : write_mode(write_mode) {}
  virtual ~DeviceInterface();
  DeviceInterface(const DeviceInterface&) = delete;
  DeviceInterface& operator=(const DeviceInterface&) = delete;

  virtual void Initialize(const char* path) = 0;

  // Host pointer of a register at an accelerator address, or of length bytes
  // there; the whole span must lie in what is set up of one window.
  char* GetAddrPtr(uint32_t address);
  char* GetAddrPtr(uint32_t address, uint32_t length);

  uint32_t write_mode;  // 2: every register store is issued twice
  char* aiss_window = nullptr;
  char* dtcm_window = nullptr;
  char* cpuss_apb_window = nullptr;
  char* ddr_window = nullptr;
  // Bytes set up behind each window (0 while it is null).
  uint64_t aiss_window_size = 0;
  uint64_t dtcm_window_size = 0;
  uint64_t cpuss_apb_window_size = 0;
  uint64_t ddr_window_size = 0;
};

// The bypass node mapped as the AISS window.
class ZQ_DEVIF_EXPORT BypassDevice : public DeviceInterface {
 public:
  BypassDevice(uint32_t write_mode, uint32_t page_size, uint32_t page_count, uint32_t sram_word)
      : DeviceInterface(write_mode), page_size(page_size), page_count(page_count), sram_word(sram_word) {}
  ~BypassDevice() override;
  void Initialize(const char* path) override;

  uint32_t page_size;
  uint16_t reserved = 0;
  uint32_t page_count;
  uint32_t sram_word;
};

class ZQ_DEVIF_EXPORT SRAMMapped : public BypassDevice {
 public:
  SRAMMapped(uint32_t write_mode, uint32_t page_size, uint32_t page_count, uint32_t sram_word, uint32_t sram_base,
             uint32_t sram_stride)
      : BypassDevice(write_mode, page_size, page_count, sram_word), sram_base(sram_base), sram_stride(sram_stride) {}
  ~SRAMMapped() override;

  uint32_t sram_base;
  uint32_t sram_stride;
};

// All four windows in host memory; the AISS window holds byte i = i mod 256.
class ZQ_DEVIF_EXPORT VirtualDevice : public DeviceInterface {
 public:
  VirtualDevice(uint32_t write_mode, uint32_t page_size, uint32_t page_count, uint32_t sram_word)
      : DeviceInterface(write_mode), page_size(page_size), page_count(page_count), sram_word(sram_word) {}
  ~VirtualDevice() override;
  // The path is not used.
  void Initialize(const char* path) override;

  uint32_t page_size;
  uint16_t reserved = 0;
  uint32_t page_count;
  uint32_t sram_word;
};

// A DMA channel node: every transfer is one positioned read or write of its
// whole length, under the channel's mutex.
class ZQ_DEVIF_EXPORT DMADevice : public DeviceInterface {
 public:
  DMADevice() = default;
  ~DMADevice() override;
  void Initialize(const char* path) override;
  void Close();

 protected:
  int fd = -1;
  std::mutex mutex;
};

class ZQ_DEVIF_EXPORT C2HDevice : public DMADevice {
 public:
  ~C2HDevice() override;

  template <typename T>
  void Read(uint64_t address, size_t array_size, T* data) {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t bytes = array_size * sizeof(T);
    const ssize_t rc = ::pread(fd, data, bytes, static_cast<off_t>(address));
    if (rc < 0 || static_cast<size_t>(rc) != bytes) {
      throw DeviceException("C2HDevice::Read: rc != array_size*sizeof(T)", false);
    }
  }
};

class ZQ_DEVIF_EXPORT H2CDevice : public DMADevice {
 public:
  ~H2CDevice() override;

  template <typename T>
  void Write(uint64_t address, size_t array_size, const T* data) {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t bytes = array_size * sizeof(T);
    const ssize_t rc = ::pwrite(fd, data, bytes, static_cast<off_t>(address));
    if (rc < 0 || static_cast<size_t>(rc) != bytes) {
      throw DeviceException("H2CDevice::Write: rc != array_size*sizeof(T)", false);
    }
  }
};

// Register accesses go through device; the window pointers are copies taken
// when the view is built.
class ZQ_DEVIF_EXPORT RegInterface {
 public:
  explicit RegInterface(DeviceInterface* device)
      : device(device),
        aiss_window(device->aiss_window),
        dtcm_window(device->dtcm_window),
        cpuss_apb_window(device->cpuss_apb_window),
        ddr_window(device->ddr_window) {}
  virtual ~RegInterface();

  DeviceInterface* device;
  char* aiss_window;
  char* dtcm_window;
  char* cpuss_apb_window;
  char* ddr_window;
};
