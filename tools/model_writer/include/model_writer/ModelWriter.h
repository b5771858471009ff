#pragma once
// Builds M4R model images through the generated builder API, and damages
// finished images at known places.
//
//   m4rw::ModelWriter w;                         // version 306, empty layout
//   w.activationSize(64).constants(bytes);
//   w.input(m4rw::Tensor().withId(1).named("x").at(0).bytes(16).ofType(0).dims({{4}}));
//   ZQM4R::MEMSET m(0, 16, 0);
//   uint32_t first = w.op(m, "clear");             // index in ops
//   w.batch(ZQM4R::BatchType::SW, first, 1);
//   std::vector<uint8_t> image = w.finish();
//
// Every optional part the verifier lets through can be left out (no layout, a
// tensor without shape, no debug info, ...), so rejection rules have models.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "m4r/M4RSchema.h"

namespace m4rw {

struct Quant {
  std::optional<std::vector<float>> scales = std::vector<float>{1.0f};  // nullopt: field absent
  std::optional<std::vector<int64_t>> zero_points = std::vector<int64_t>{0};
  std::optional<int32_t> axis;  // nullopt: field absent (reads as 0)

  Quant& withScales(std::optional<std::vector<float>> v) { scales = std::move(v); return *this; }
  Quant& withZeroPoints(std::optional<std::vector<int64_t>> v) { zero_points = std::move(v); return *this; }
  Quant& withAxis(std::optional<int32_t> v) { axis = v; return *this; }
};

struct Tensor {
  uint32_t id = 0;
  std::optional<std::string> name;  // nullopt: field absent
  int32_t offset = 0;
  uint32_t size = 0;
  uint8_t type = 0;  // model data-type code
  std::optional<std::vector<uint32_t>> shape = std::vector<uint32_t>{};  // nullopt: field absent
  std::optional<Quant> quant;  // nullopt: no quant table

  Tensor& withId(uint32_t v) { id = v; return *this; }
  Tensor& named(std::optional<std::string> v) { name = std::move(v); return *this; }
  Tensor& at(int32_t v) { offset = v; return *this; }
  Tensor& bytes(uint32_t v) { size = v; return *this; }
  Tensor& ofType(uint8_t v) { type = v; return *this; }
  Tensor& dims(std::optional<std::vector<uint32_t>> v) { shape = std::move(v); return *this; }
  Tensor& quantised(std::optional<Quant> v) { quant = std::move(v); return *this; }
};

class ModelWriter {
 public:
  // nullopt leaves the version field out (it then reads 303).
  ModelWriter& version(std::optional<int32_t> v) { version_ = v; return *this; }
  // nullopt leaves the constants field out.
  ModelWriter& constants(std::optional<std::vector<uint8_t>> bytes) { constants_ = std::move(bytes); return *this; }
  ModelWriter& activationSize(std::optional<uint32_t> size) { activation_size_ = size; return *this; }
  // Leaves the root's layout out (inputs and outputs are then not written).
  ModelWriter& withoutLayout() { layout_ = false; return *this; }
  // Writes an empty or no inputs / outputs list when none was added.
  ModelWriter& withoutInputList() { input_list_ = false; return *this; }
  ModelWriter& withoutOutputList() { output_list_ = false; return *this; }
  ModelWriter& input(Tensor t) { inputs_.push_back(std::move(t)); return *this; }
  ModelWriter& output(Tensor t) { outputs_.push_back(std::move(t)); return *this; }

  // A host operation with its parameter struct; returns its index in ops.
  template <typename OpStruct>
  uint32_t op(const OpStruct& params, std::string name = {}) {
    static_assert(ZQM4R::OpTraits<OpStruct>::enum_value != ZQM4R::Op::NONE);
    return rawOp(static_cast<uint8_t>(ZQM4R::OpTraits<OpStruct>::enum_value), &params, sizeof params,
                 std::move(name));
  }
  // Any code (above 49 too) with any parameter bytes, 4-byte aligned; code 0
  // with no bytes is a NONE entry.
  uint32_t rawOp(uint8_t code, const void* params, size_t size, std::string name = {});

  // Device transfer tasks; each returns its index in tasks.
  uint32_t task(const ZQM4R::ConstantWrite& t);
  uint32_t task(const ZQM4R::VariableTransfer& t);
  // A task of any kind with 24 zero bytes (8-byte aligned); kind 0 writes none.
  uint32_t rawTask(uint8_t kind);

  ModelWriter& batch(ZQM4R::BatchType type, uint64_t start, uint64_t count);
  // Writes an empty batches vector when no batch was added (default: no field).
  ModelWriter& emptyBatchList() { batch_list_ = true; return *this; }

  // Debug info: by default one op_info record per operation, with its name.
  ModelWriter& withoutDebugInfo() { debug_info_ = false; return *this; }
  ModelWriter& withoutOpInfo() { op_info_ = false; return *this; }
  // Writes n op_info records (fewer or more than there are operations; the
  // extra ones have no name).
  ModelWriter& opInfoCount(size_t n) { op_info_count_ = n; return *this; }

  // The finished image (file identifier "M4R0").
  std::vector<uint8_t> finish() const;

  size_t opCount() const { return op_codes_.size(); }

 private:
  struct RawOp {
    uint8_t code;
    std::vector<uint8_t> bytes;
    std::string name;
  };
  struct RawTask {
    uint8_t kind;
    std::vector<uint8_t> bytes;
  };

  std::optional<int32_t> version_ = ZQM4R::kSupportedVersion;
  std::optional<std::vector<uint8_t>> constants_;
  std::optional<uint32_t> activation_size_ = 0;
  bool layout_ = true;
  bool input_list_ = true;
  bool output_list_ = true;
  std::vector<Tensor> inputs_;
  std::vector<Tensor> outputs_;
  std::vector<uint8_t> op_codes_;
  std::vector<RawOp> ops_;
  std::vector<RawTask> tasks_;
  std::vector<ZQM4R::Batch> batches_;
  bool batch_list_ = false;
  bool debug_info_ = true;
  bool op_info_ = true;
  std::optional<size_t> op_info_count_;
};

// Corruptors: damage a finished image at a known place. Positions are byte
// offsets from the start of the image.
enum class Vec { Constants, OpsType, Ops, TasksType, Tasks, Batches };

void setIdentifier(std::vector<uint8_t>& image, const char id[4]);
void setRootOffset(std::vector<uint8_t>& image, uint32_t offset);
// Position of a root vector's length word (throws std::out_of_range when absent).
size_t vectorPosition(const std::vector<uint8_t>& image, Vec which);
void setVectorLength(std::vector<uint8_t>& image, Vec which, uint32_t length);
// Position of the offset word of entry i of ops or tasks, and where it points.
size_t unionOffsetPosition(const std::vector<uint8_t>& image, Vec which, uint32_t i);
size_t unionValuePosition(const std::vector<uint8_t>& image, Vec which, uint32_t i);
// Makes entry i of ops or tasks point at the given position.
void pointUnionAt(std::vector<uint8_t>& image, Vec which, uint32_t i, size_t position);
// Marks a root field absent by zeroing its vtable entry (4 + 2 * field id,
// e.g. ZQM4R::Kalvex::VT_OPS_TYPE).
void removeRootField(std::vector<uint8_t>& image, uint16_t vtable_entry);
// Moves a vector field to a copy appended at the image's end, with its
// elements on a 4-byte but not an 8-byte boundary: a root field (by vtable
// entry), or the zero points of input i's quant table.
void misalignRootVector(std::vector<uint8_t>& image, uint16_t vtable_entry);
void misalignInputZeroPoints(std::vector<uint8_t>& image, uint32_t input);
void truncate(std::vector<uint8_t>& image, size_t size);

}  // namespace m4rw
