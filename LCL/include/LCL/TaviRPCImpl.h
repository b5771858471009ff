#pragma once
// The working part of the firmware message ring: the host's copies of the
// firmware context and the control block, the 16 slots with their messages in
// flight, the completed messages nobody has collected yet, the ticket counter
// and the ring's DMA buffer.

#include <cstdint>
#include <map>
#include <memory>

#include "LCL/FirmwareContext.h"
#include "LCL/RpcProtocol.h"
#include "LCL/TaviDMA.h"
#include "cda/cda_interface_class.h"

namespace LCL {

class TaviRPCImpl {
 public:
  using TicketID = int;

  struct MsgContext {
    TicketID ticket = 0;
    RpcMsg message{};  // as posted
    RpcMsg reply{};    // the slot as read back at completion
  };

  // Busy and idle time of the ring, for the utilisation trace.
  struct Utilization {
    int64_t busyStartNs = 0;
    int64_t idleStartNs = 0;
    uint32_t inFlight = 0;
    int64_t windowNs = 1000000000;
    int64_t busyNs = 0;
    int64_t idleNs = 0;
  };

  TaviRPCImpl(std::shared_ptr<CDA::CDA_Device> device, const fwContext& context);
  TaviRPCImpl(const TaviRPCImpl&) = delete;
  TaviRPCImpl& operator=(const TaviRPCImpl&) = delete;

  // Whether the firmware serves the ring; sets up the host ring when it lives
  // in host memory.
  bool initialize();
  // True when the firmware restarted and the control block was set up again.
  bool checkAndReinit();

  TaviDMA& dmaGet() { return dma_; }
  const RpcControl& controlGet() const { return control_; }

 private:
  std::shared_ptr<CDA::CDA_Device> device_;
  fwContext context_;
  RpcControl control_{};  // tail: the host's producer index; head: as last read
  Utilization utilization_;
  uint8_t busy_[kRpcSlots] = {};
  MsgContext slots_[kRpcSlots] = {};
  std::map<TicketID, MsgContext> completed_;
  TicketID nextTicket_ = 0;
  TaviDMA dma_;
};

}  // namespace LCL
