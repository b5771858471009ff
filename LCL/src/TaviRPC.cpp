#include "LCL/TaviRPC.h"

#include <utility>

namespace LCL {

TaviRPC::TaviRPC(std::shared_ptr<CDA::CDA_Device> device, const fwContext& context)
    : impl_(std::make_unique<TaviRPCImpl>(std::move(device), context)) {}

TaviRPC::~TaviRPC() = default;

bool TaviRPC::initialize() { return impl_->initialize(); }

bool TaviRPC::checkAndReinit() { return impl_->checkAndReinit(); }

}  // namespace LCL
