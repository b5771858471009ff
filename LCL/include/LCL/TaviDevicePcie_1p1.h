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
  // Uploads the image through the boot ROM unless its firmware already runs;
  // true when it uploaded. An empty path only brings the boot ROM into its
  // loader. Without an image the running firmware is kept (false); with
  // neither, the missing file is an error.
  bool firmwareLoad(const std::string& image_path, const std::string& second_path) override;

 private:
  // After a reset the cached context is the old firmware's.
  void contextDrop() { context_ = {}; }
};

}  // namespace LCL
