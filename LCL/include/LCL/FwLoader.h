#pragma once
// Firmware upload through a chip's boot ROM; one loader serves one load.

#include <cstdint>
#include <memory>
#include <string>

#include "LCL/AiDeviceIf.h"

namespace LCL {

class FwLoader {
 public:
  virtual ~FwLoader() = default;

  // Brings the boot ROM into its loader, resetting the chip when a firmware runs.
  virtual void firmwareUploadPrepare() = 0;
  // Uploads the image unless current (version << 32 | build hash of the
  // running firmware, 0 for none) is the image's; true when it uploaded.
  virtual bool firmwareUpload(uint64_t current, const std::string& imagePath,
                              const std::string& secondPath) = 0;
  virtual bool isFirmwareLoaded() = 0;

  // A loader for the device's type; none for a type without a boot-ROM upload.
  static std::unique_ptr<FwLoader> create(AiDeviceIf& device);
};

}  // namespace LCL
