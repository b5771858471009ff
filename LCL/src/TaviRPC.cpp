/*
 * Passes calls on to the TaviRPCImpl it owns, adding no locking, checks or state of its own.
 */
#include "LCL/TaviRPC.h"

#include <utility>

namespace LCL {

TaviRPC::TaviRPC(std::shared_ptr<CDA::CDA_Device> device, const fwContext& context)
    : impl_(std::make_unique<TaviRPCImpl>(std::move(device), context)) {}

TaviRPC::~TaviRPC() = default;

bool TaviRPC::initialize() { return impl_->initialize(); }

bool TaviRPC::checkAndReinit() { return impl_->checkAndReinit(); }

TaviRPC::TicketID TaviRPC::processingStart(uint64_t address, uint64_t size) {
  return impl_->processingStart(address, size);
}

// The mutex is handed down unlocked. The implementation takes it for the look at the slots and
// releases it before pausing, so other threads can use the device during a long wait.
void TaviRPC::processingWait(TicketID ticket, double timeout_ms, std::recursive_mutex* mutex,
                             double* duration) {
  impl_->processingWait(ticket, timeout_ms, mutex, duration);
}

void TaviRPC::dataMove(size_t size, uintptr_t source, uintptr_t destination, double timeout_ms) {
  impl_->dataMove(size, source, destination, timeout_ms);
}

void TaviRPC::hostTransfer(Direction direction, void* host, size_t size, uintptr_t deviceAddr,
                           double timeout_ms) {
  impl_->hostTransfer(direction, host, size, deviceAddr, timeout_ms);
}

}  // namespace LCL
