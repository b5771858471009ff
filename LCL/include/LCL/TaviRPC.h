#pragma once
// The firmware message ring of one device: 16 slots of 32-byte messages and a
// control block shared with the firmware, and the operations that post on it
// and wait: execute a command list, move inside device memory, move host data
// through the locked bounce buffer. Shared by the device and its model cache.
// Device addresses come translated. No lock of its own (see TaviRPCImpl).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "LCL/FirmwareContext.h"
#include "LCL/TaviRPCImpl.h"
#include "cda/cda_interface_class.h"

namespace LCL {

class TaviRPC {
 public:
  using TicketID = TaviRPCImpl::TicketID;
  using Direction = TaviRPCImpl::Direction;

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

  // Posts an EXEC of the size bytes of command list at the device address.
  TicketID processingStart(uint64_t address, uint64_t size);
  // Waits for the ticket, each poll holding the mutex; the firmware's
  // duration in milliseconds goes through the pointer.
  void processingWait(TicketID ticket, double timeout_ms, std::recursive_mutex* mutex,
                      double* duration);
  // Device to device, in chunks of at most the handle's largest DMA size.
  void dataMove(size_t size, uintptr_t source, uintptr_t destination, double timeout_ms);
  // Host to device (SEND) or back (RECV), staged through the locked buffer.
  void hostTransfer(Direction direction, void* host, size_t size, uintptr_t deviceAddr,
                    double timeout_ms);
  // The text of the ticket's message, or "<unknown message>".
  std::string messageDetails(TicketID ticket) const { return impl_->messageDetails(ticket); }

  TaviDMA& dmaGet() { return impl_->dmaGet(); }
  TaviRPCImpl& implGet() { return *impl_; }

 private:
  std::unique_ptr<TaviRPCImpl> impl_;
};

}  // namespace LCL
