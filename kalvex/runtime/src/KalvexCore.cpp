/*
 * Turns a flatbuffer model image into a ready object: load() checks the image, allocates the
 * activation area the model asks for and keeps a root pointer into the image itself. Checks run
 * from cheap to deep: size, identifier, root offset, the flatbuffers verifier, alignment and
 * version, then checkModel, which tests ranges against the activation area, the constants and the
 * operation and task lists. Later code leans on these checks: views() adds tensor offsets to the
 * activation pointer without testing them again. The image is read in place, so it must outlive
 * the object.
 */
#include "kalvex/KalvexCore.h"

#include <cstring>
#include <limits>
#include <string>

#include "Utilities/ErrorHandling.h"
#include "Utilities/Trace.h"
#include "host_kernels/Footprint.h"

ZQ_TRACE_GROUP(KalvexCore);
ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace ZQ {

namespace {

constexpr size_t kMinImageSize = 12;  // root offset, identifier and one word more
constexpr char kIdentifier[] = "M4R0";
constexpr uint64_t kActivationAlign = 4096;
constexpr uint64_t kCsramWindow = 0xFD000000ull;
constexpr uint32_t kMaxDimension = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// Ends every failed check with the same error ID. It does not return, so callers may use a pointer
// or range straight after testing it.
[[noreturn]] void refuse(const std::string& message) {
  ZQ_ERROR(ErrorType::ERROR, ZQErrorID::LOAD_MODEL_FAILED, message);
}

// [start, start + count) inside a list of n entries; nothing wraps.
bool inside(uint64_t start, uint64_t count, uint64_t n) { return start <= n && count <= n - start; }

// Knows the same codes as tensorType in TensorTypes.h, and the two must stay in step. For a code
// that yields 0, tensorProblem cannot work out a size from the shape and goes by the declared size
// alone.
uint64_t elementBytes(uint8_t code) {
  switch (code) {
    case 0: case 1: return 4;  // float32, int32
    case 2: case 6: return 1;  // uint8, int8
    case 3: return 8;          // int64
    case 5: return 2;          // int16
    default: return 0;         // no element type
  }
}

// What the engine and the agent rely on in one input or output; empty when fine.
std::string tensorProblem(const ZQM4R::TensorParams& t, uint64_t activation_size) {
  const auto* shape = t.shape();
  if (shape == nullptr) return "has no shape";
  if (const auto* q = t.quant()) {
    if (q->scales() == nullptr) return "has quantisation without scales";
    if (q->zero_points() == nullptr) return "has quantisation without zero points";
  }
  // The zero is looked for before multiplying, since it may come last: a shape of {2000000000, 0}
  // holds no bytes and must not be refused for its first dimension.
  bool empty = false;
  for (uint32_t d : *shape) {
    // Views hold dimensions as signed 32-bit values.
    if (d > kMaxDimension) return "has a dimension above 2147483647";
    empty = empty || d == 0;
  }
  uint64_t bytes = elementBytes(t.type());
  if (empty) bytes = 0;
  // Dividing before multiplying keeps the product from overflowing. With 100 bytes of activation
  // and an int32 shape of {5, 6}, 4 <= 100 / 5 gives 20, then 20 > 100 / 6 = 16 refuses it, as 120
  // bytes would not fit. A zero dimension has already made bytes 0, so d is never 0 in the
  // division.
  for (uint32_t d : *shape) {
    if (bytes == 0) break;
    if (bytes > activation_size / d) return "lies outside the activation area";
    bytes *= d;
  }
  // The offset is signed; a negative one must go before the cast below turns it into a huge
  // unsigned value.
  if (t.offset() < 0) return "lies outside the activation area";
  // The declared size may differ from what shape and type give, and views() hands out the declared
  // one, so the larger of the two has to fit.
  const uint64_t extent = std::max<uint64_t>(bytes, t.size());
  if (!inside(static_cast<uint64_t>(t.offset()), extent, activation_size))
    return "lies outside the activation area";
  return {};
}

// An absent list counts as one without tensors. The index in the message is the position in the
// list, not the tensor's id.
void checkTensors(const flatbuffers::Vector<flatbuffers::Offset<ZQM4R::TensorParams>>* list, const char* what,
                  uint64_t activation_size) {
  if (list == nullptr) return;
  for (flatbuffers::uoffset_t i = 0; i < list->size(); ++i) {
    const std::string problem = tensorProblem(*list->Get(i), activation_size);
    if (!problem.empty()) refuse(std::string(what) + " " + std::to_string(i) + " " + problem);
  }
}

// The structural verifier lets through models the engine could not run safely
// (missing tables, ranges outside their areas); refuse them here, at load.
void checkModel(const ZQM4R::Kalvex& root) {
  const auto* layout = root.layout();
  if (layout == nullptr) refuse("Model has no layout");
  const uint64_t activation_size = layout->activation_size();
  const uint64_t constants_size = root.constants() ? root.constants()->size() : 0;

  checkTensors(layout->inputs(), "Input", activation_size);
  checkTensors(layout->outputs(), "Output", activation_size);

  // The verifier has made sure both lists are present or absent and equally long.
  const auto* ops_type = root.ops_type();
  const auto* ops = root.ops();
  const uint64_t op_count = ops ? ops->size() : 0;
  for (flatbuffers::uoffset_t i = 0; ops_type && ops && i < ops->size(); ++i) {
    const auto code = static_cast<unsigned>(ops_type->Get(i));
    if (code == 0) continue;  // NONE reads nothing, and its value is not verified
    const std::string problem = kalvex::checkFootprint(code, ops->Get(i), activation_size, constants_size);
    if (!problem.empty()) refuse("Operation " + std::to_string(i) + " " + problem);
  }

  const auto* tasks_type = root.tasks_type();
  const auto* tasks = root.tasks();
  const uint64_t task_count = tasks ? tasks->size() : 0;
  for (flatbuffers::uoffset_t i = 0; tasks_type && tasks && i < tasks->size(); ++i) {
    const auto kind = tasks_type->Get(i);
    // Only these two kinds have their ranges tested here; other kinds pass through unexamined.
    if (kind == ZQM4R::Task::ConstantWrite) {
      const auto* t = static_cast<const ZQM4R::ConstantWrite*>(tasks->Get(i));
      if (!inside(t->const_offset(), t->size(), constants_size))
        refuse("Task " + std::to_string(i) + " uploads from outside the constants");
    } else if (kind == ZQM4R::Task::VariableTransfer) {
      const auto* t = static_cast<const ZQM4R::VariableTransfer*>(tasks->Get(i));
      if (!inside(t->activation_offset(), t->size(), activation_size))
        refuse("Task " + std::to_string(i) + " copies outside the activation area");
    }
  }

  const auto* batches = root.batches();
  // Leaves the whole function, so a check that must also hold for models without batches belongs
  // above this line.
  if (batches == nullptr) return;
  const auto* debug_info = root.debug_info();
  const auto* op_info = debug_info ? debug_info->op_info() : nullptr;
  for (flatbuffers::uoffset_t i = 0; i < batches->size(); ++i) {
    const auto* b = batches->Get(i);
    const std::string batch = "Batch " + std::to_string(i);
    switch (b->type()) {
      case ZQM4R::BatchType::SW:
        // An empty batch passes whatever its start, and does not call for debug info.
        if (b->count() == 0) break;
        if (!inside(b->start(), b->count(), op_count)) refuse(batch + " runs operations outside the operation list");
        if (op_info == nullptr) refuse(batch + " runs operations without debug info");
        // Debug info is held to the same range as the operations: with 5 operations but 4 entries,
        // a batch with start 3 and count 2 passes the first test and is refused here.
        if (!inside(b->start(), b->count(), op_info->size()))
          refuse(batch + " runs operations outside the debug info");
        break;
      case ZQM4R::BatchType::XDMA:
        if (b->count() != 0 && !inside(b->start(), b->count(), task_count))
          refuse(batch + " runs tasks outside the task list");
        break;
      case ZQM4R::BatchType::TAVICMDTRIG:
        // Must come before the next test, whose subtraction would wrap for a smaller start. That
        // test divides by 4 rather than multiplying count, which could overflow.
        if (b->start() < kCsramWindow) refuse(batch + " starts its command stream below the CSRAM window");
        // The stream's region is count 32-bit words from start - window.
        if (b->count() > (std::numeric_limits<uint64_t>::max() - (b->start() - kCsramWindow)) / 4)
          refuse(batch + " has a command stream past the end of the address space");
        break;
      default:
        break;  // refused when the batch runs
    }
  }
}

}  // namespace

// The image is not copied; the caller keeps the buffer alive and unchanged for as long as this
// object is used.
KalvexCore::KalvexCore(const uint8_t* image, size_t size, std::shared_ptr<LCL::AiDeviceIf> device)
    : image_(image), device_(std::move(device)) {
  load(size);
}

namespace {
// An empty vector may have no buffer at all: it is an empty image, not a null one.
constexpr uint8_t kEmptyImage[1] = {};
}  // namespace

KalvexCore::KalvexCore(std::vector<uint8_t>&& image, std::shared_ptr<LCL::AiDeviceIf> device)
    : image_(image.empty() ? kEmptyImage : image.data()), device_(std::move(device)) {
  // Loading comes before the move, so a refused image is still in the caller's vector.
  load(image.size());
  owned_image_ = std::move(image);  // the buffer stays where image_ points
}

KalvexCore::~KalvexCore() = default;

void KalvexCore::checkImageSize(uint64_t size) {
  // The verifier cannot address buffers of FLATBUFFERS_MAX_BUFFER_SIZE or more.
  if (size < kMinImageSize || size >= FLATBUFFERS_MAX_BUFFER_SIZE) refuse("m4r invalid or corrupt");
}

void KalvexCore::load(size_t size) {
  outstanding_ticket_ = -1;
  // Drops an answer cached for an earlier state, as requires_tavi() would otherwise repeat it for
  // the new model.
  requires_tavi_.reset();

  if (image_ == nullptr) refuse("Null m4r");
  const char* corrupt = "m4r invalid or corrupt";
  // Has to precede the reads below, which touch the first 8 bytes directly.
  checkImageSize(size);
  if (std::memcmp(image_ + 4, kIdentifier, 4) != 0) refuse(corrupt);
  int32_t root_offset;
  // Copied out because the image pointer may not be aligned for a 32-bit read; flatbuffers store
  // scalars little-endian, hence the conversion after it.
  std::memcpy(&root_offset, image_, sizeof root_offset);
  root_offset = flatbuffers::EndianScalar(root_offset);
  if (root_offset < 1 || static_cast<size_t>(root_offset) > size - 1) refuse(corrupt);
  // Limits nesting to 64 levels and the model to 1000000 tables, and has alignment checked too.
  flatbuffers::Verifier verifier(image_, size, 64, 1000000, true);
  if (!verifier.VerifyBuffer<ZQM4R::Kalvex>(kIdentifier)) refuse(corrupt);

  const auto* root = ZQM4R::GetKalvex(image_);
  // The verifier aligns a vector's length word only; batches hold 64-bit
  // fields that are read in place, so their elements must be 8-byte aligned
  // (an empty list has none, and the builder leaves it where it falls).
  if (const auto* batches = root->batches();
      batches != nullptr && batches->size() != 0 && (batches->Data() - image_) % alignof(ZQM4R::Batch) != 0)
    refuse(corrupt);
  if (root->version() != ZQM4R::kSupportedVersion)
    refuse("Version incompatible. Got m4r version " + std::to_string(root->version()) + ". Supported versions " +
           std::to_string(ZQM4R::kSupportedVersion) + " through " + std::to_string(ZQM4R::kSupportedVersion) + ".");
  checkModel(*root);
  // Set only once the checks have passed; requires_tavi(), called further down, reads it.
  root_ = root;

  const uint32_t activation_size = root_->layout() ? root_->layout()->activation_size() : 0;
  ZQ_TRACE_MSG(KalvexCore, 1, "KalvexCore::constructor", "Model needs %u bytes of activation space", activation_size);
  // The extra 4095 bytes leave room to move the start up to a 4096-byte boundary. The memory is
  // not initialised.
  raw_activation_ = std::make_unique_for_overwrite<uint8_t[]>(uint64_t{activation_size} + kActivationAlign - 1);
  const auto raw = reinterpret_cast<uintptr_t>(raw_activation_.get());
  // If raw % 4096 is 100, the start moves up by 3996; if it is 0, the outer modulo turns 4096 into
  // 0 and nothing moves.
  activation_ = raw_activation_.get() + ((kActivationAlign - raw % kActivationAlign) % kActivationAlign);
  ZQ_TRACE_MSG(KalvexCore, 1, "KalvexCore::constructor", "Allocated addresses %llx through %llx",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(activation_)),
               static_cast<unsigned long long>(raw + kActivationAlign - 1 + activation_size));

  if (root_->batches() != nullptr && device_ == nullptr && requires_tavi())
    ZQ_ERROR(ErrorType::ERROR, ZQErrorID::DEVICE_ACCESS_ERROR,
             "Loaded m4r contains HW instructions, but no device was found");
}

// Any batch that is not SW counts, even one with a count of 0. The answer is cached until load()
// resets it.
bool KalvexCore::requires_tavi() const {
  if (requires_tavi_) return *requires_tavi_;
  bool needs = false;
  if (root_ != nullptr && root_->batches() != nullptr) {
    for (const auto* b : *root_->batches()) {
      if (b->type() != ZQM4R::BatchType::SW) {
        needs = true;
        break;
      }
    }
  }
  requires_tavi_ = needs;
  return needs;
}

std::vector<TensorView> KalvexCore::views(
    const flatbuffers::Vector<flatbuffers::Offset<ZQM4R::TensorParams>>* list) const {
  std::vector<TensorView> result;
  if (list == nullptr) return result;
  result.reserve(list->size());
  for (const auto* t : *list) {
    TensorView v;
    v.id = t->id();
    if (t->name() != nullptr) v.name = t->name()->str();
    // Points into the activation area, not to a copy, so a view must not be used after this object
    // is gone.
    v.data = activation_ + t->offset();
    v.size = t->size();
    v.type = t->type();
    if (t->shape() != nullptr)
      for (uint32_t d : *t->shape()) v.shape.push_back(static_cast<int32_t>(d));
    if (const auto* q = t->quant()) {
      if (q->scales() != nullptr) v.scales.assign(q->scales()->begin(), q->scales()->end());
      // With quantisation present but an empty list, zero_points stays empty; the default of 0
      // below is only for tensors without quantisation.
      if (const auto* zps = q->zero_points(); zps != nullptr && zps->size() != 0) {
        // Byte-wise: the verifier does not align the 64-bit elements.
        v.zero_points.resize(zps->size());
        std::memcpy(v.zero_points.data(), zps->Data(), zps->size() * sizeof(int64_t));
      }
      v.axis = q->axis();
    } else {
      v.scales = {1.0f};
      v.zero_points = {0};
      v.axis = -1;
    }
    result.push_back(std::move(v));
  }
  return result;
}

std::vector<TensorView> KalvexCore::inputs() const {
  return root_ && root_->layout() ? views(root_->layout()->inputs()) : std::vector<TensorView>{};
}

std::vector<TensorView> KalvexCore::outputs() const {
  return root_ && root_->layout() ? views(root_->layout()->outputs()) : std::vector<TensorView>{};
}

}  // namespace ZQ
