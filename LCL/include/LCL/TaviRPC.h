#pragma once
// The firmware message ring of one device: 16 slots of 32-byte messages and a
// control block shared with the firmware. Shared by the device and its model
// cache.

#include <memory>

#include "LCL/FirmwareContext.h"
#include "LCL/TaviRPCImpl.h"
#include "cda/cda_interface_class.h"

namespace LCL {

class TaviRPC {
 public:
  using TicketID = TaviRPCImpl::TicketID;

  // Copies the context; no ring and no DMA buffer yet.
  TaviRPC(std::shared_ptr<CDA::CDA_Device> device, const fwContext& context);
  // The ring's DMA buffer goes with it.
  ~TaviRPC();
  TaviRPC(const TaviRPC&) = delete;
  TaviRPC& operator=(const TaviRPC&) = delete;

  // Whether the firmware serves the ring.
  bool initialize();
  // True when the firmware restarted and the control block was set up again.
  bool checkAndReinit();

  TaviDMA& dmaGet() { return impl_->dmaGet(); }

 private:
  std::unique_ptr<TaviRPCImpl> impl_;
};

}  // namespace LCL
