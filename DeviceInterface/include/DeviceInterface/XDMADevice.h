#pragma once
// A Device for an FPGA prototype behind the Linux XDMA driver: block
// transfers through the card-to-host and host-to-card channel nodes,
// registers and bypass copies through the mapped bypass node.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "DeviceInterface/DeviceBase.h"
#include "DeviceInterface/DeviceInterface.h"

class ZQ_DEVIF_EXPORT XDMADevice : public Device {
 public:
  // True when all three nodes exist.
  static bool exist();

  // Opens the channels and maps pages x 2 MiB of the bypass node; an external
  // device opens nothing, and every access to it is refused.
  XDMADevice(uint32_t pages, bool external);
  ~XDMADevice() override;
  XDMADevice(const XDMADevice&) = delete;
  XDMADevice& operator=(const XDMADevice&) = delete;

  void Write8(uint32_t address, uint32_t length, const uint8_t* data) override;
  void Read8(uint32_t address, uint32_t length, uint8_t* data) override;
  void BypassWriteConfigRegs(uint32_t slice, uint32_t pe, uint32_t offset, uint32_t nwords,
                             const uint32_t* data) override;
  void WriteRegister(uint32_t address, uint32_t value) override;
  uint32_t ReadRegister(uint32_t address) override;
  void BypassWrite8(uint32_t address, uint32_t length, const uint8_t* data) override;
  void BypassRead8(uint32_t address, uint32_t length, uint8_t* data) override;

 private:
  ZQ_DEVIF_LOCAL void refuseExternal(const char* op) const;

  std::unique_ptr<SRAMMapped> bypass_;
  std::unique_ptr<RegInterface> reg_;
  C2HDevice c2h_;
  H2CDevice h2c_;
  uint32_t page_size_;
  uint32_t page_count_;
  std::mutex mutex_;
  bool external_;
};

// The folder holding the XDMA nodes ("/dev"); tests put stand-in nodes
// elsewhere. Read when a device is built or exist() asks.
void xdma_node_folder_set(const std::string& folder);
std::string xdma_node_folder();
