#pragma once
// A generation-1.1 Tavi card: its firmware is brought up to the image's at
// first use, and it reports a richer status record.

#include <cstddef>
#include <string>

#include "LCL/TaviDevicePcie_Base.h"

namespace LCL {

class TaviDevicePcie_1p1 : public TaviDevicePcie_Base {
 public:
  TaviDevicePcie_1p1(ZQ::DEVICE_TYPES type, size_t index, CDA::CDA_Device&& device)
      : TaviDevicePcie_Base(type, index, std::move(device), kContextAddrGen1p1) {}

  // Loads the firmware image from the firmware folder, then reads the context
  // of whatever firmware runs afterwards.
  void initialize() override;
  RuntimeStatus runtimeStatusGet() override;
};

}  // namespace LCL
