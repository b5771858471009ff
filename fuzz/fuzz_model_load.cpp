// Arbitrary bytes as a model image: the engine either refuses them with its
// own error or accepts a model whose views lie inside the activation area.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "IdleDevice.h"
#include "Utilities/ErrorHandling.h"
#include "kalvex/KalvexCore.h"

namespace {

// Models may ask for up to 4 GiB of activation area; the fuzzer's memory
// limit would report that as a crash, so such inputs are skipped.
constexpr uint32_t kMaxActivation = 64u << 20;

bool tooLarge(const uint8_t* data, size_t size) {
  flatbuffers::Verifier verifier(data, size);
  if (size < 12 || !verifier.VerifyBuffer<ZQM4R::Kalvex>("M4R0")) return false;
  const auto* layout = ZQM4R::GetKalvex(data)->layout();
  return layout != nullptr && layout->activation_size() > kMaxActivation;
}

void touch(const std::vector<ZQ::TensorView>& views) {
  for (const auto& v : views) {
    // Every byte the model states and every byte its shape covers must be ours.
    std::memset(v.data, 0x5A, v.size);
    ZQ::BasicTensor t = v.toBasicTensor();
    if (t.data != nullptr) std::memset(t.data, 0xA5, t.element_count * t.element_size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= FLATBUFFERS_MAX_BUFFER_SIZE || tooLarge(data, size)) return 0;
  for (bool with_device : {false, true}) {
    try {
      ZQ::KalvexCore core(data, size, with_device ? std::make_shared<zqtest::IdleDevice>() : nullptr);
      (void)core.requires_tavi();
      touch(core.inputs());
      touch(core.outputs());
    } catch (const ZQException&) {
      // a refused model
    }
  }
  return 0;
}
