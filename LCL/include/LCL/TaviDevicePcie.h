#pragma once
// An accelerator on PCIe (or a simulated one): its device handle, the firmware
// message ring, the model cache, and what the firmware context says. The
// concrete device classes add the data, model and processing operations.

#include <cstdint>
#include <memory>
#include <string>

#include "LCL/FirmwareContext.h"
#include "LCL/ModelCache.h"
#include "LCL/TaviDeviceBase.h"
#include "LCL/TaviRPC.h"
#include "cda/cda_interface_class.h"

namespace LCL {

class TaviDevicePcie : public TaviDeviceBase {
 public:
  enum AddrTranslationMode : uint32_t {
    DEVICE_VIEW = 0,  // command lists and moves inside the device
    FW_DMA_VIEW = 1,  // host transfers and model working addresses
    RAW = 2,
  };

  // Firmware context addresses of the two chip generations.
  static constexpr uint32_t kContextAddrGen1 = 0xF001FF08;
  static constexpr uint32_t kContextAddrGen1p1 = 0xF20CC070;

  // Takes over the handle; mode DUMMY for a simulated device, else HARDWARE.
  TaviDevicePcie(ZQ::DEVICE_TYPES type, size_t index, CDA::CDA_Device&& device,
                 uint32_t contextAddr);
  ~TaviDevicePcie() override;

  // Reads the firmware context and, when the firmware serves the ring, sets
  // up the ring, the allocators and the model cache.
  void initialize() override;
  // First step of every data, model, processing and status operation:
  // refuses a closed device, initialises, and empties the cache and the
  // allocators when the firmware has restarted.
  void checkInit();
  // Releases cache, ring and handle for good; never throws.
  void close() override;
  RuntimeStatus runtimeStatusGet() override;
  bool ping() override;
  void clearActiveModel() override;
  bool firmwareLoad(const std::string& image_path, const std::string& second_path) override;

  // Register access: no lock and no initialisation (initialisation and the
  // firmware loader use them).
  void regWrite(uint64_t address, uint32_t value) override;
  uint32_t regRead(uint64_t address) override;
  void regBlockWrite(uint64_t address, const uint32_t* words, uint32_t count) override;
  void regBlockRead(uint64_t address, uint32_t* words, uint32_t count) override;

  // The context as read; read again while its version word is 0.
  fwContext fwContextGet();
  size_t memSizeGet(DeviceMemoryType type);
  uint64_t memAddrTranslate(const MemoryRegion& region, AddrTranslationMode mode) const;
  // The "FW" folder beside this library.
  std::string firmwarePathGet() const;
  // Starts every error text of the device, its ring and its DMA buffer.
  std::string deviceDescGet() const { return description_; }

 protected:
  // The handle, or the closed-device error.
  CDA::CDA_Device& handleGet();
  [[noreturn]] void closedRefuse() const;
  // The ring versions of a command stream's start (under the device lock,
  // with a ring) and wait (the lock taken only inside each poll).
  int ringProcessingStart(const MemoryRegion& commands);
  ProcessingResult ringProcessingWait(TaviRPC& rpc, int ticket, double timeout_ms);
  // checkInit under the device lock, then the ring (null without one), held
  // so that a close during a wait outside the lock cannot free it.
  std::shared_ptr<TaviRPC> ringShare();

  std::shared_ptr<CDA::CDA_Device> device_;
  std::shared_ptr<TaviRPC> rpc_;       // null while there is no ring
  std::unique_ptr<ModelCache> cache_;  // null until initialised with a ring
  uint32_t contextAddr_;
  fwContext context_{};
  MemSizeInfo memSizeInfo_{};
};

}  // namespace LCL
