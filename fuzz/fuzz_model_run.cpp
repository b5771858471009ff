// Model images that the engine accepts are run: a runtime agent loads the
// image with a device that does nothing and runs it through Forward with
// inputs of the model's own shapes and types. Every byte a kernel touches
// must lie in the activation area or the constants (AddressSanitizer), and a
// run must take time in proportion to what the model's operations declare:
// models whose declared work exceeds a budget are skipped, so a libFuzzer
// timeout is a kernel whose loops the load-time footprint does not bound.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "IdleDevice.h"
#include "ModelMutator.h"
#include "Utilities/ErrorHandling.h"
#include "host_kernels/Footprint.h"
#include "kalvex/KalvexCore.h"
#include "m4r_runtime_agent/M4RRuntimeAgent.h"

namespace {

// A small activation area keeps every accepted operation cheap.
constexpr uint32_t kMaxActivation = 64u << 10;
// About a second of kernel work under the sanitizers.
constexpr uint64_t kWorkBudget = uint64_t{1} << 28;

const ZQM4R::Kalvex* smallModel(const uint8_t* data, size_t size) {
  flatbuffers::Verifier verifier(data, size);
  if (size < 12 || !verifier.VerifyBuffer<ZQM4R::Kalvex>("M4R0")) return nullptr;
  const auto* root = ZQM4R::GetKalvex(data);
  const auto* layout = root->layout();
  return layout != nullptr && layout->activation_size() <= kMaxActivation ? root : nullptr;
}

// The work of one run of an accepted model: for every host operation a batch
// runs, the square of the bytes its footprint declares (which bounds the loops
// of every kernel the footprint accepts), plus a little for the call itself.
uint64_t declaredWork(const ZQM4R::Kalvex& root) {
  const auto* batches = root.batches();
  if (batches == nullptr || root.ops() == nullptr) return 0;
  const uint64_t arena = root.layout()->activation_size();
  const uint64_t constants = root.constants() ? root.constants()->size() : 0;
  uint64_t work = 0;
  for (const auto* b : *batches) {
    if (b->type() != ZQM4R::BatchType::SW) continue;
    for (uint64_t i = b->start(); i < b->start() + b->count(); ++i) {
      const auto index = static_cast<flatbuffers::uoffset_t>(i);
      const auto code = root.ops_type()->Get(index);
      kalvex::Footprint fp(arena, constants);
      kalvex::footprint_table[static_cast<size_t>(code)](root.ops()->Get(index), fp);
      const uint64_t bytes = fp.declared() + 64;
      work += bytes * bytes;
      if (work > kWorkBudget) return work;
    }
  }
  return work;
}

// The agent reads its model from a file: an anonymous one in memory,
// rewritten for every input and gone with the process.
int modelFile() {
  static const int fd = ::memfd_create("fuzz_model_run", MFD_CLOEXEC);
  return fd;
}

std::string modelPath() { return "/proc/self/fd/" + std::to_string(modelFile()); }

bool writeModel(const uint8_t* data, size_t size) {
  const int fd = modelFile();
  return fd >= 0 && ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
}

// Inputs of the model's own shapes and types, filled with a fixed pattern.
ZQ::BasicTensorVector inputsOf(const ZQ::KalvexCore& core) {
  ZQ::BasicTensorVector inputs;
  for (const ZQ::TensorView& view : core.inputs()) {
    const ZQ::BasicTensor model = view.toBasicTensor();
    ZQ::BasicTensor t;
    t.alloc(model.id, model.name, model.shape, ZQ::TensorView::zqType(view.type), model.quant_params,
            nullptr);
    auto* bytes = static_cast<uint8_t*>(t.data);
    for (size_t i = 0; bytes != nullptr && i < t.element_count * t.element_size; ++i)
      bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    inputs.push_back(std::move(t));
  }
  return inputs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) return 0;
  const ZQM4R::Kalvex* root = smallModel(data, size);
  if (root == nullptr) return 0;
  const auto device = std::make_shared<zqtest::IdleDevice>();
  try {
    const ZQ::KalvexCore core(data, size, device);
    if (declaredWork(*root) > kWorkBudget) return 0;
    const ZQ::BasicTensorVector inputs = inputsOf(core);
    if (!writeModel(data, size)) return 0;
    ZQ::M4RRuntimeAgent agent(modelPath());
    agent.init(device);
    ZQ::json stats;
    for (const ZQ::BasicTensor& out : agent.Forward(inputs, &stats)) {
      // Every byte of an output must be the agent's.
      volatile uint8_t sink = 0;
      const auto* p = static_cast<const uint8_t*>(out.data);
      for (size_t i = 0; p != nullptr && i < out.element_count * out.element_size; ++i) sink = sink ^ p[i];
    }
  } catch (const ZQException&) {
    // refused at load, or an error of the run (inputs, batches) reported as such
  }
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  return zqfuzz::mutateModel(data, size, max_size, seed);
}
