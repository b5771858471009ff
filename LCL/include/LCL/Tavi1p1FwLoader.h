#pragma once
// The boot-ROM upload of generation-1.1 Tavi chips, through the device's
// register operations. Every wait polls up to 1000 times, 1 ms apart.

#include <cstdint>
#include <string>

#include "LCL/FwLoader.h"
#include "LCL/FwSection.h"

namespace LCL {

class Tavi1p1FwLoader : public FwLoader {
 public:
  explicit Tavi1p1FwLoader(AiDeviceIf& device) : device_(device) {}

  // Also reads and keeps S, the boot ROM's status block address.
  bool isFirmwareLoaded() override;
  void firmwareUploadPrepare() override;
  bool firmwareUpload(uint64_t current, const std::string& imagePath,
                      const std::string& secondPath) override;

  bool waitFwExtLoaderReady();
  void uploadFwSection(const FwSection& section);
  // Starts the uploaded firmware; false when the boot ROM did not confirm it.
  bool completeFwUpload();

  // Every wait of the upload: done() polled up to 1000 times, 1 ms apart;
  // whether it returned true.
  template <class Done>
  static bool pollUntil(Done&& done) {
    for (int poll = 0; poll < kPolls; ++poll) {
      if (poll != 0) pollPause();
      if (done()) return true;
    }
    return false;
  }

 private:
  static constexpr int kPolls = 1000;
  // 1 ms, resumed when a signal interrupts it.
  static void pollPause();

  uint32_t status(uint32_t offset);
  void statusSet(uint32_t offset, uint32_t value);

  AiDeviceIf& device_;
  uint32_t status_block_ = 0;  // S; 0 until isFirmwareLoaded has read it
};

}  // namespace LCL
