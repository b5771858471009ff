#pragma once
// The working part of the firmware message ring: the host's copies of the
// firmware context and the control block, the 16 slots with their messages in
// flight, the completed messages nobody has collected yet, the ticket counter
// and the ring's DMA buffer. No lock of its own: callers hold the device lock
// around posts and whole transfers, and a wait hands it to each poll.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "LCL/FirmwareContext.h"
#include "LCL/RpcProtocol.h"
#include "LCL/TaviDMA.h"
#include "cda/cda_interface_class.h"

namespace LCL {

class TaviRPCImpl {
 public:
  using TicketID = int;
  enum class Direction : uint32_t { RECV = 0, SEND = 1 };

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
  // True when the firmware restarted and the control block was set up again;
  // the messages the old firmware held are forgotten (their waits time out).
  bool checkAndReinit();

  TicketID processingStart(uint64_t address, uint64_t size);
  void processingWait(TicketID ticket, double timeout_ms, std::recursive_mutex* mutex,
                      double* duration);
  void dataMove(size_t size, uintptr_t source, uintptr_t destination, double timeout_ms);
  void hostTransfer(Direction direction, void* host, size_t size, uintptr_t deviceAddr,
                    double timeout_ms);
  // Checks and posts one MOVE.
  TicketID dataMoveStart(size_t size, uintptr_t source, uintptr_t destination);

  // Posts into the slot at the tail; the ticket, or DEVICE_BUSY when full.
  TicketID messagePost(MsgContext&& context, bool notify);
  // Polls until the ticket completes (true) or the timeout passes (false,
  // the ticket closed); a negative timeout waits without limit. A firmware
  // error is raised. Each poll holds the mutex when one is given.
  bool messageWait(TicketID ticket, double timeout_ms, std::recursive_mutex* mutex,
                   double* duration);
  void messageTicketClose(TicketID ticket);
  std::string messagePrint(const MsgContext& context) const;
  // The completed message's text, else the message's in its slot.
  std::string messageDetails(TicketID ticket) const;

  // The next ticket handed out (as the counter's 32 bits); tests start it
  // near the wrap.
  void ticketCounterSet(uint32_t next) { nextTicket_ = next; }
  size_t busySlotsGet() const;
  size_t completedGet() const { return completed_.size(); }
  // Polls run by every wait so far, for diagnostics: a wait that finds its
  // answer at once polls once.
  uint64_t pollsGet() const { return polls_; }

  TaviDMA& dmaGet() { return dma_; }
  const RpcControl& controlGet() const { return control_; }

 private:
  TicketID ticketNext();
  // Source, destination and length must be multiples of 16, in that order.
  void moveAlignmentCheck(size_t size, uintptr_t source, uintptr_t destination) const;
  // One poll: reaps every busy slot, then checks the ticket.
  bool poll(TicketID ticket, double timeout_ms, std::recursive_mutex* mutex, double* duration);
  void receiveAll();
  // The slot's 32 bytes; the first word first, acquired, then the rest.
  void slotRead(uint32_t slot, RpcMsg* reply);
  void slotWrite(uint32_t slot, const RpcMsg& message);
  void doorbell();
  void utilizationPost();
  void utilizationClose();
  bool hostRing() const { return (context_.capabilities & FW_CAP_HOST_RING) != 0; }

  std::shared_ptr<CDA::CDA_Device> device_;
  fwContext context_;
  RpcControl control_{};  // tail: the host's producer index; head: as last read
  Utilization utilization_;
  uint8_t busy_[kRpcSlots] = {};
  MsgContext slots_[kRpcSlots] = {};
  std::map<TicketID, MsgContext> completed_;
  // Unsigned, so that it wraps; -1 ("no ticket" to the engine) is skipped.
  uint32_t nextTicket_ = 0;
  TaviDMA dma_;
  uint64_t polls_ = 0;
};

}  // namespace LCL
