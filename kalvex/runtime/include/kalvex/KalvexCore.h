#pragma once
// The model engine: one object per loaded M4R model. It verifies the image,
// owns the activation area, describes the model's inputs and outputs over that
// area and executes the batches. Nothing of the image is copied: views,
// constants and operation parameters point into it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "LCL/AiDeviceIf.h"
#include "kalvex/TensorView.h"
#include "m4r/M4RSchema.h"

namespace ZQ {

class KalvexCore {
 public:
  // Over a buffer the caller keeps alive for the engine's lifetime.
  KalvexCore(const uint8_t* image, size_t size, std::shared_ptr<LCL::AiDeviceIf> device);
  // Over the vector's buffer; the engine takes the vector (its buffer does not move).
  KalvexCore(std::vector<uint8_t>&& image, std::shared_ptr<LCL::AiDeviceIf> device);
  ~KalvexCore();

  KalvexCore(const KalvexCore&) = delete;
  KalvexCore& operator=(const KalvexCore&) = delete;

  explicit operator bool() const { return root_ != nullptr; }

  // Refuses an image size no model can have ("m4r invalid or corrupt"), so that
  // a file can be refused before it is read.
  static void checkImageSize(uint64_t size);

  // True when any batch needs the device (is not a host batch); cached.
  bool requires_tavi() const;

  std::vector<TensorView> inputs() const;
  std::vector<TensorView> outputs() const;

  // The device the model runs on; null without one.
  const std::shared_ptr<LCL::AiDeviceIf>& device() const { return device_; }

  // One inference; returns the device processing time in seconds.
  double run();
  // Waits for the outstanding command stream, if any; returns its time in seconds.
  double waitOnOutstandingCompute();

 private:
  void load(size_t size);
  std::vector<TensorView> views(const flatbuffers::Vector<flatbuffers::Offset<ZQM4R::TensorParams>>* list) const;

  std::vector<uint8_t> owned_image_;
  const uint8_t* image_ = nullptr;
  std::unique_ptr<uint8_t[]> raw_activation_;  // activation_size + 4095 bytes, not initialised
  uint8_t* activation_ = nullptr;              // raw block rounded up to 4096
  const ZQM4R::Kalvex* root_ = nullptr;
  std::shared_ptr<LCL::AiDeviceIf> device_;
  mutable std::optional<bool> requires_tavi_;
  int32_t outstanding_ticket_ = -1;  // command stream not yet waited for
};

}  // namespace ZQ
