/*
 * Gathers the parts of a model in plain vectors, then serialises them in one pass with a
 * FlatBufferBuilder. The adding methods only append, without checking ranges or codes against each
 * other, so inconsistent models can be built. finish() writes strings, vectors and inner tables
 * before the tables that refer to them, since FlatBuffers does not allow nested building. The free
 * functions after it edit the finished bytes in place. Those that look for a vector or field
 * follow the image's own offsets, so changes that break these, such as setRootOffset or truncate,
 * belong last.
 */
#include "model_writer/ModelWriter.h"

#include <cstring>
#include <stdexcept>

namespace m4rw {

// op_codes_ and ops_ grow together, so one index fits both the type vector and the value vector
// that finish() writes. params may be null only when size is 0.
uint32_t ModelWriter::rawOp(uint8_t code, const void* params, size_t size, std::string name) {
  const auto* p = static_cast<const uint8_t*>(params);
  op_codes_.push_back(code);
  // The bytes are copied, so the caller's struct need not outlive the call.
  ops_.push_back({code, std::vector<uint8_t>(p, p + size), std::move(name)});
  return static_cast<uint32_t>(ops_.size() - 1);
}

// A generated struct already has its serialised layout in memory, so its raw bytes are stored as
// the value.
uint32_t ModelWriter::task(const ZQM4R::ConstantWrite& t) {
  const auto* p = reinterpret_cast<const uint8_t*>(&t);
  tasks_.push_back({static_cast<uint8_t>(ZQM4R::Task::ConstantWrite), std::vector<uint8_t>(p, p + sizeof t)});
  return static_cast<uint32_t>(tasks_.size() - 1);
}

uint32_t ModelWriter::task(const ZQM4R::VariableTransfer& t) {
  const auto* p = reinterpret_cast<const uint8_t*>(&t);
  tasks_.push_back({static_cast<uint8_t>(ZQM4R::Task::VariableTransfer), std::vector<uint8_t>(p, p + sizeof t)});
  return static_cast<uint32_t>(tasks_.size() - 1);
}

uint32_t ModelWriter::rawTask(uint8_t kind) {
  tasks_.push_back({kind, kind == 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(24, 0)});
  return static_cast<uint32_t>(tasks_.size() - 1);
}

// start and count are kept as given, so a batch may name operations or tasks that do not exist.
ModelWriter& ModelWriter::batch(ZQM4R::BatchType type, uint64_t start, uint64_t count) {
  batches_.emplace_back(type, start, count);
  return *this;
}

namespace {

// Union values are written out of line, aligned as their kind needs.
flatbuffers::Offset<void> pushBytes(flatbuffers::FlatBufferBuilder& fbb, const std::vector<uint8_t>& bytes,
                                    size_t align) {
  // An empty value takes no space in the image and is represented by offset 0.
  if (bytes.empty()) return flatbuffers::Offset<void>(0);
  // The builder grows towards lower addresses, so padding goes in before the bytes to align their
  // start. With 12 bytes written, a 24-byte value and align 8, 4 bytes of padding bring the total
  // to 40.
  fbb.PreAlign(bytes.size(), align);
  fbb.PushBytes(bytes.data(), bytes.size());
  // While building, an offset is the distance from the buffer's end, so the size right after the
  // push identifies the value's first byte.
  return flatbuffers::Offset<void>(fbb.GetSize());
}

// An unset optional leaves a null offset, which the add_ calls skip, so the field is absent. An
// empty string or vector that is set is still written, with length 0.
flatbuffers::Offset<ZQM4R::TensorParams> writeTensor(flatbuffers::FlatBufferBuilder& fbb, const Tensor& t) {
  flatbuffers::Offset<flatbuffers::String> name;
  if (t.name) name = fbb.CreateString(*t.name);
  flatbuffers::Offset<flatbuffers::Vector<uint32_t>> shape;
  if (t.shape) shape = fbb.CreateVector(*t.shape);
  flatbuffers::Offset<ZQM4R::QuantParams> quant;
  if (t.quant) {
    flatbuffers::Offset<flatbuffers::Vector<float>> scales;
    flatbuffers::Offset<flatbuffers::Vector<int64_t>> zps;
    if (t.quant->scales) scales = fbb.CreateVector(*t.quant->scales);
    if (t.quant->zero_points) zps = fbb.CreateVector(*t.quant->zero_points);
    ZQM4R::QuantParamsBuilder qb(fbb);
    qb.add_scales(scales);
    qb.add_zero_points(zps);
    // The generated adder would drop a value equal to the default; the two-argument AddElement
    // stores it regardless.
    if (t.quant->axis) fbb.AddElement<int32_t>(ZQM4R::QuantParams::VT_AXIS, *t.quant->axis);  // even when 0
    quant = qb.Finish();
  }
  ZQM4R::TensorParamsBuilder tb(fbb);
  tb.add_id(t.id);
  tb.add_name(name);
  tb.add_offset(t.offset);
  tb.add_size(t.size);
  tb.add_quant(quant);
  tb.add_type(t.type);
  tb.add_shape(shape);
  return tb.Finish();
}

}  // namespace

// Changes no member, so it can be called again, also after more parts have been added.
std::vector<uint8_t> ModelWriter::finish() const {
  flatbuffers::FlatBufferBuilder fbb(1024);

  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> constants;
  if (constants_) constants = fbb.CreateVector(*constants_);

  flatbuffers::Offset<ZQM4R::Layout> layout;
  if (layout_) {
    std::vector<flatbuffers::Offset<ZQM4R::TensorParams>> ins, outs;
    for (const auto& t : inputs_) ins.push_back(writeTensor(fbb, t));
    for (const auto& t : outputs_) outs.push_back(writeTensor(fbb, t));
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ZQM4R::TensorParams>>> in_vec, out_vec;
    // Tensors that were added win over the flag: withoutInputList() followed by one input() still
    // writes a list of one.
    if (input_list_ || !ins.empty()) in_vec = fbb.CreateVector(ins);
    if (output_list_ || !outs.empty()) out_vec = fbb.CreateVector(outs);
    ZQM4R::LayoutBuilder lb(fbb);
    if (activation_size_) fbb.AddElement<uint32_t>(ZQM4R::Layout::VT_ACTIVATION_SIZE, *activation_size_);
    lb.add_inputs(in_vec);
    lb.add_outputs(out_vec);
    layout = lb.Finish();
  }

  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> ops_type;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<void>>> ops;
  // Without operations both fields stay absent; otherwise both vectors have the same length and
  // entry i of one describes entry i of the other.
  if (!ops_.empty()) {
    std::vector<flatbuffers::Offset<void>> values;
    for (const auto& op : ops_) values.push_back(pushBytes(fbb, op.bytes, 4));
    ops_type = fbb.CreateVector(op_codes_);
    ops = fbb.CreateVector(values);
  }

  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> tasks_type;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<void>>> tasks;
  if (!tasks_.empty()) {
    std::vector<uint8_t> kinds;
    std::vector<flatbuffers::Offset<void>> values;
    for (const auto& t : tasks_) {
      kinds.push_back(t.kind);
      // Tasks are aligned to 8 where operation parameters get 4.
      values.push_back(pushBytes(fbb, t.bytes, 8));
    }
    tasks_type = fbb.CreateVector(kinds);
    tasks = fbb.CreateVector(values);
  }

  flatbuffers::Offset<ZQM4R::DebugInfo> debug_info;
  if (debug_info_) {
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ZQM4R::OpDebugInfo>>> op_info;
    if (op_info_) {
      std::vector<flatbuffers::Offset<ZQM4R::OpDebugInfo>> records;
      // With three operations and a count of 5, records 3 and 4 are nameless; with a count of 2
      // the last operation has no record. A count of 0 gives an empty vector, not an absent field.
      const size_t n = op_info_count_ ? *op_info_count_ : ops_.size();
      for (size_t i = 0; i < n; ++i) {
        // The string has to be complete before the record's table is opened. An operation with an
        // empty name gets a record without a name field.
        auto name = i >= ops_.size() || ops_[i].name.empty() ? flatbuffers::Offset<flatbuffers::String>() : fbb.CreateString(ops_[i].name);
        ZQM4R::OpDebugInfoBuilder ob(fbb);
        ob.add_name(name);
        records.push_back(ob.Finish());
      }
      op_info = fbb.CreateVector(records);
    }
    // The table is written even when op_info is left out, so debug info can be present but empty.
    ZQM4R::DebugInfoBuilder db(fbb);
    db.add_op_info(op_info);
    debug_info = db.Finish();
  }

  flatbuffers::Offset<flatbuffers::Vector<const ZQM4R::Batch*>> batches;
  if (!batches_.empty() || batch_list_) batches = fbb.CreateVectorOfStructs(batches_);

  ZQM4R::KalvexBuilder kb(fbb);
  kb.add_constants(constants);
  if (version_) fbb.AddElement<int32_t>(ZQM4R::Kalvex::VT_VERSION, *version_);  // even when it is the default
  kb.add_debug_info(debug_info);
  kb.add_layout(layout);
  // The codes were written as plain bytes so that values outside the enum are possible; only the
  // offset's type changes here.
  kb.add_ops_type(flatbuffers::Offset<flatbuffers::Vector<ZQM4R::Op>>(ops_type.o));
  kb.add_ops(ops);
  kb.add_tasks_type(flatbuffers::Offset<flatbuffers::Vector<ZQM4R::Task>>(tasks_type.o));
  kb.add_tasks(tasks);
  kb.add_batches(batches);
  // Puts the root offset in bytes 0 to 3 and the identifier in bytes 4 to 7.
  fbb.Finish(kb.Finish(), ZQM4R::KalvexIdentifier());
  // Copied out because the builder frees its buffer on return.
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// ---------------------------------------------------------------- corruptors

namespace {

// memcpy allows positions that are not 4-byte aligned.
uint32_t readU32(const std::vector<uint8_t>& image, size_t pos) {
  if (pos + 4 > image.size()) throw std::out_of_range("position past the image");
  uint32_t v;
  std::memcpy(&v, image.data() + pos, 4);
  return v;
}

void writeU32(std::vector<uint8_t>& image, size_t pos, uint32_t v) {
  if (pos + 4 > image.size()) throw std::out_of_range("position past the image");
  std::memcpy(image.data() + pos, &v, 4);
}

}  // namespace

// Copies exactly four bytes, so id needs no terminator.
void setIdentifier(std::vector<uint8_t>& image, const char id[4]) {
  if (image.size() < 8) throw std::out_of_range("image too short");
  std::memcpy(image.data() + 4, id, 4);
}

void setRootOffset(std::vector<uint8_t>& image, uint32_t offset) { writeU32(image, 0, offset); }

// Follows the root offset and vtable without verifying them, so the image must still be well
// formed up to the chosen field. A present but empty vector has a position too.
size_t vectorPosition(const std::vector<uint8_t>& image, Vec which) {
  const auto* root = ZQM4R::GetKalvex(image.data());
  const void* vec = nullptr;
  switch (which) {
    case Vec::Constants: vec = root->constants(); break;
    case Vec::OpsType: vec = root->ops_type(); break;
    case Vec::Ops: vec = root->ops(); break;
    case Vec::TasksType: vec = root->tasks_type(); break;
    case Vec::Tasks: vec = root->tasks(); break;
    case Vec::Batches: vec = root->batches(); break;
  }
  if (vec == nullptr) throw std::out_of_range("vector absent");
  return static_cast<size_t>(static_cast<const uint8_t*>(vec) - image.data());
}

// Only the length word changes. A larger length makes the vector claim the bytes behind it, and
// later index checks in unionOffsetPosition use the new length.
void setVectorLength(std::vector<uint8_t>& image, Vec which, uint32_t length) {
  writeU32(image, vectorPosition(image, which), length);
}

size_t unionOffsetPosition(const std::vector<uint8_t>& image, Vec which, uint32_t i) {
  if (which != Vec::Ops && which != Vec::Tasks) throw std::invalid_argument("not a union vector");
  const size_t vec = vectorPosition(image, which);
  if (i >= readU32(image, vec)) throw std::out_of_range("entry past the vector");
  // Skips the length word and i offset words: for a vector at 100, entry 2 is at 100 + 4 + 8 =
  // 112.
  return vec + 4 + 4 * size_t{i};
}

size_t unionValuePosition(const std::vector<uint8_t>& image, Vec which, uint32_t i) {
  const size_t pos = unionOffsetPosition(image, which, i);
  // Offsets count from their own word, so a word at 112 holding 40 points to 152. The result is
  // not checked against the image size.
  return pos + readU32(image, pos);
}

void pointUnionAt(std::vector<uint8_t>& image, Vec which, uint32_t i, size_t position) {
  const size_t pos = unionOffsetPosition(image, which, i);
  // A position before the word wraps round to a very large offset, because these offsets are
  // unsigned and point forward.
  writeU32(image, pos, static_cast<uint32_t>(position - pos));
}

namespace {

// Position of a table field's vtable entry; 0 when the vtable is too short.
size_t vtableEntryPosition(const std::vector<uint8_t>& image, size_t table, uint16_t vtable_entry) {
  // A table starts with a signed distance back to its vtable: table 60 with distance 20 means
  // vtable 40. A negative distance puts the vtable after the table.
  int32_t back;
  const uint32_t soffset = readU32(image, table);
  std::memcpy(&back, &soffset, 4);
  const size_t vtable = static_cast<size_t>(static_cast<int64_t>(table) - back);
  uint16_t vtable_size;
  if (vtable + 2 > image.size()) throw std::out_of_range("vtable past the image");
  std::memcpy(&vtable_size, image.data() + vtable, 2);
  // The vtable's first word is its own size in bytes. With size 8, entry 6 is the last one inside,
  // and entry 8 gives 0.
  return vtable_entry + 2u > vtable_size ? 0 : vtable + vtable_entry;
}

void misalignVector(std::vector<uint8_t>& image, size_t table, uint16_t vtable_entry, size_t element_size) {
  const size_t entry = vtableEntryPosition(image, table, vtable_entry);
  if (entry == 0) throw std::out_of_range("field absent");
  uint16_t field_offset;
  std::memcpy(&field_offset, image.data() + entry, 2);
  // A zero entry inside the vtable also means the field is absent.
  if (field_offset == 0) throw std::out_of_range("field absent");
  const size_t field = table + field_offset;
  const size_t vec = field + readU32(image, field);
  const size_t bytes = 4 + size_t{readU32(image, vec)} * element_size;
  // Copied before the image grows, since growing may reallocate it and a vector cannot insert a
  // range of its own elements.
  const std::vector<uint8_t> copy(image.begin() + static_cast<ptrdiff_t>(vec),
                                  image.begin() + static_cast<ptrdiff_t>(vec + bytes));
  while (image.size() % 8 != 0) image.push_back(0);
  // For example, 205 bytes are padded to 208; the length goes to 208 and the elements start at
  // 212.
  const size_t at = image.size();  // length word on 8, elements on 8 + 4
  image.insert(image.end(), copy.begin(), copy.end());
  // Redirects the table's own offset word and leaves the vtable alone. The old vector stays in the
  // image, unreferenced by this field.
  writeU32(image, field, static_cast<uint32_t>(at - field));
}

}  // namespace

// The field's data stays in the image; only the lookup through the vtable now fails. Removing a
// type vector leaves its value vector in place.
void removeRootField(std::vector<uint8_t>& image, uint16_t vtable_entry) {
  const size_t entry = vtableEntryPosition(image, readU32(image, 0), vtable_entry);
  if (entry == 0) return;  // already absent
  const uint16_t zero = 0;
  std::memcpy(image.data() + entry, &zero, 2);
}

void misalignRootVector(std::vector<uint8_t>& image, uint16_t vtable_entry) {
  // Entries other than batches are copied as byte vectors. Vectors of offsets do not fit here, as
  // their entries are relative to their own place.
  const size_t element = vtable_entry == ZQM4R::Kalvex::VT_BATCHES ? sizeof(ZQM4R::Batch) : 1;
  misalignVector(image, readU32(image, 0), vtable_entry, element);
}

void misalignInputZeroPoints(std::vector<uint8_t>& image, uint32_t input) {
  const auto* layout = ZQM4R::GetKalvex(image.data())->layout();
  if (layout == nullptr || layout->inputs() == nullptr || input >= layout->inputs()->size() ||
      layout->inputs()->Get(input)->quant() == nullptr)
    throw std::out_of_range("no such quant table");
  // Turned into a position before the call below, because the pointer may dangle once the image
  // grows.
  const auto* quant = reinterpret_cast<const uint8_t*>(layout->inputs()->Get(input)->quant());
  misalignVector(image, static_cast<size_t>(quant - image.data()), ZQM4R::QuantParams::VT_ZERO_POINTS,
                 sizeof(int64_t));
}

// Only shortens; a size at or above the current one changes nothing.
void truncate(std::vector<uint8_t>& image, size_t size) {
  if (size < image.size()) image.resize(size);
}

}  // namespace m4rw
