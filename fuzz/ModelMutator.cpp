/*
 * Mutates a serialized model for a libFuzzer target by editing its meaning instead of its bytes.
 * mutateModel verifies the buffer, unpacks it into an object tree, lets Model apply one to three
 * random edits, and packs the tree back into the same buffer. When the input can't be unpacked, no
 * edit applies or the result is too large, it falls back to LLVMFuzzerMutate, which it also picks
 * at random one time in four. The structured edits draw from one generator seeded by the caller,
 * so their choices repeat for the same input, size limit and seed.
 */
#include "ModelMutator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "host_kernels/OpList.h"
#include "m4r_fuzz_generated.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace zqfuzz {

namespace {

namespace M = ZQM4RFuzz;
using Rng = std::minstd_rand;

// Uniform in 0 to n - 1. The zero case keeps n - 1 from wrapping to the largest size_t, but the 0
// it returns is no valid index, so callers must rule out empty lists themselves.
size_t below(Rng& rng, size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
bool chance(Rng& rng, unsigned one_in) { return below(rng, one_in) == 0; }

// The operation list expands to one case per code; codes outside it give 0, which opWord takes as
// nothing to edit.
size_t structSize(M::Op code) {
  switch (code) {
#define ZQ_FUZZ_SIZE(c, name) \
  case M::Op::name:           \
    return sizeof(M::name);
    ZQ_HOST_OPS(ZQ_FUZZ_SIZE)
#undef ZQ_FUZZ_SIZE
    default:
      return 0;
  }
}

// A struct of the given code holding the given bytes, cut or zero-extended.
void setOp(M::OpUnion& u, M::Op code, const uint8_t* bytes, size_t n) {
  // Frees the old struct according to its old type, so it has to run before type is changed, and
  // bytes must not point into that struct.
  u.Reset();
  switch (code) {
#define ZQ_FUZZ_MAKE(c, name)                                                   \
  case M::Op::name: {                                                           \
    auto* s = new M::name();                                                    \
    if (n != 0) std::memcpy(static_cast<void*>(s), bytes, std::min(n, sizeof *s)); \
    u.value = s;                                                                \
    break;                                                                      \
  }
    ZQ_HOST_OPS(ZQ_FUZZ_MAKE)
#undef ZQ_FUZZ_MAKE
    default:
      break;
  }
  // Codes outside the list get here with a null value but keep their type, so users of the union
  // must test value.
  u.type = code;
}

// Values near the edges kernels and footprints care about: zero, signs,
// powers of two, the ends of the areas and of 32 bits.
int64_t interestingInt(Rng& rng, int64_t area) {
  const int64_t values[] = {0,        1,         -1,         2,         3,         4,
                            7,        8,         16,         64,        255,       256,
                            1024,     4096,      65536,      area,      area - 1,  area - 4,
                            area + 1, area + 4,  area / 2,   -area,     INT32_MAX, INT32_MIN,
                            INT32_MIN + 1, UINT32_MAX, int64_t{1} << 32, -(int64_t{1} << 31) / 4};
  // Half of the draws come from the table, as cases 2 and 3 share the default; a quarter are small
  // numbers and a quarter are spread over 32 bits.
  switch (below(rng, 4)) {
    case 0: return std::uniform_int_distribution<int64_t>(-64, 64)(rng);
    // One minstd_rand draw stays below 2^31, so a second, shifted one is mixed in to reach the
    // sign bit.
    case 1: return static_cast<int32_t>(rng() ^ (rng() << 16));
    default: return values[below(rng, std::size(values))];
  }
}

float interestingFloat(Rng& rng) {
  // Includes a subnormal (1e-40) and the floats just outside the int32 range: 2147483648 is 2^31,
  // and -2147483904 is the next float below -2^31.
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 1e-40f, 1e-20f, 1e20f, 3.4e38f, 2147483648.0f,
                          -2147483904.0f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  return values[below(rng, std::size(values))];
}

// A new value for an integer field: an interesting one, or a step from the old.
int64_t nudge(Rng& rng, int64_t old, int64_t area) {
  if (chance(rng, 2)) return interestingInt(rng, area);
  const int64_t steps[] = {1, 2, 4, 8, 16, area};
  const int64_t step = steps[below(rng, std::size(steps))];
  // Wraps on purpose: the old value may already sit at either end of the range.
  const uint64_t moved = chance(rng, 2) ? static_cast<uint64_t>(old) + static_cast<uint64_t>(step)
                                        : static_cast<uint64_t>(old) - static_cast<uint64_t>(step);
  // A caller that stores this in a 32-bit field keeps the low 32 bits: an unsigned 0 stepped down
  // by 4 becomes 4294967292.
  return static_cast<int64_t>(moved);
}

// The verifier aligns only the length word of a vector; the object API reads
// the 64-bit elements of zero points and batches in place, so those must be
// 8-byte aligned before the image is unpacked.
bool aligned8(const void* p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }

bool zeroPointsAligned(const flatbuffers::Vector<flatbuffers::Offset<M::TensorParams>>* list) {
  if (list == nullptr) return true;
  for (const auto* t : *list) {
    const auto* zps = t->quant() ? t->quant()->zero_points() : nullptr;
    // An empty vector passes whatever its address, since no element is read from it.
    if (zps != nullptr && zps->size() != 0 && !aligned8(zps->Data())) return false;
  }
  return true;
}

// Follows the offsets inside the buffer, so it may be called only after the verifier has accepted
// them.
bool unpackable(const M::Kalvex& root) {
  if (root.batches() != nullptr && root.batches()->size() != 0 && !aligned8(root.batches()->Data())) return false;
  if (const auto* layout = root.layout())
    if (!zeroPointsAligned(layout->inputs()) || !zeroPointsAligned(layout->outputs())) return false;
  return root.debug_info() == nullptr || zeroPointsAligned(root.debug_info()->reserved3());
}

// Edits the unpacked tree in place through references, so both the tree and the generator must
// outlive it. Each edit returns false when it found nothing to work on, which lets mutateModel
// notice that the model is unchanged.
struct Model {
  M::KalvexT& m;
  Rng& rng;

  int64_t activation() const { return m.layout ? m.layout->activation_size : 0; }
  int64_t area() { return chance(rng, 2) ? activation() : static_cast<int64_t>(m.constants.size()); }

  // One 32-bit word of an operation's parameters.
  bool opWord() {
    if (m.ops.empty()) return false;
    M::OpUnion& u = m.ops[below(rng, m.ops.size())];
    const size_t n = structSize(u.type);
    if (n < 4 || u.value == nullptr) return false;
    // Picks a whole word at a multiple of 4: a 12-byte struct offers offsets 0, 4 and 8.
    auto* bytes = static_cast<uint8_t*>(u.value) + 4 * below(rng, n / 4);
    int32_t word;
    std::memcpy(&word, bytes, 4);
    // One word in six becomes a float pattern; of the rest, one in eight has a single bit flipped
    // and the others are nudged as integers.
    if (chance(rng, 6)) {
      const float f = interestingFloat(rng);
      std::memcpy(&word, &f, 4);
    } else if (chance(rng, 8)) {
      word ^= static_cast<int32_t>(1u << below(rng, 32));
    } else {
      word = static_cast<int32_t>(nudge(rng, word, area()));
    }
    std::memcpy(bytes, &word, 4);
    return true;
  }

  // An operation's code, its parameter bytes kept as far as they go.
  bool opCode() {
    if (m.ops.empty()) return false;
    M::OpUnion& u = m.ops[below(rng, m.ops.size())];
    // Saved in a separate buffer because setOp frees the old struct before it copies. Going from
    // 16 to 24 bytes leaves the last 8 zero; going to 8 drops the second half.
    std::vector<uint8_t> bytes(structSize(u.type));
    if (!bytes.empty() && u.value != nullptr) std::memcpy(bytes.data(), u.value, bytes.size());
    setOp(u, static_cast<M::Op>(below(rng, 50)), bytes.data(), bytes.size());
    return true;
  }

  // A copy of an operation, or a zeroed one of any code, run by a batch of its own.
  bool opInsert() {
    M::OpUnion op;
    if (!m.ops.empty() && chance(rng, 2)) {
      op = m.ops[below(rng, m.ops.size())];
    } else {
      // Starts at 1, as 0 is the empty member of a FlatBuffers union.
      setOp(op, static_cast<M::Op>(1 + below(rng, 49)), nullptr, 0);
    }
    const size_t at = below(rng, m.ops.size() + 1);
    m.ops.insert(m.ops.begin() + static_cast<long>(at), std::move(op));
    if (!m.debug_info) m.debug_info = std::make_unique<M::DebugInfoT>();
    // Pads the list at its end until there is at least one entry per operation; a list already
    // long enough is left alone.
    while (m.debug_info->op_info.size() < m.ops.size()) {
      auto info = std::make_unique<M::OpDebugInfoT>();
      info->name = "fuzz";
      m.debug_info->op_info.push_back(std::move(info));
    }
    // Existing batches keep their start numbers, so those reaching past the insertion point now
    // cover shifted operations.
    if (chance(rng, 2)) m.batches.emplace_back(M::BatchType::SW, at, 1);
    return true;
  }

  bool opDelete() {
    if (m.ops.empty()) return false;
    // Batches aren't adjusted, so one that covered the last operation may now end beyond the list.
    m.ops.erase(m.ops.begin() + static_cast<long>(below(rng, m.ops.size())));
    return true;
  }

  bool tensor() {
    if (!m.layout) return false;
    auto& list = chance(rng, 2) ? m.layout->inputs : m.layout->outputs;
    if (list.empty()) return false;
    M::TensorParamsT& t = *list[below(rng, list.size())];
    switch (below(rng, 5)) {
      case 0: t.offset = static_cast<int32_t>(nudge(rng, t.offset, activation())); break;
      case 1: t.size = static_cast<uint32_t>(nudge(rng, t.size, activation())); break;
      case 2: t.type = static_cast<uint8_t>(below(rng, 10)); break;
      case 3:
        // An empty shape has no dimension to change, so it always gains one, between 0 and 8.
        if (t.shape.empty() || chance(rng, 4)) {
          t.shape.push_back(static_cast<uint32_t>(below(rng, 9)));
        } else {
          uint32_t& d = t.shape[below(rng, t.shape.size())];
          d = static_cast<uint32_t>(nudge(rng, d, activation()));
        }
        break;
      default:
        if (!t.shape.empty()) t.shape.pop_back();
        break;
    }
    return true;
  }

  bool batch() {
    if (m.batches.empty()) return false;
    const size_t i = below(rng, m.batches.size());
    // Works on a copy: the first three cases rebuild the struct with one field replaced and store
    // it at the end. The others change the list itself and return at once, because after an erase
    // i may lie past the end.
    M::Batch b = m.batches[i];
    switch (below(rng, 6)) {
      case 0: b = M::Batch(static_cast<M::BatchType>(below(rng, 6)), b.start(), b.count()); break;
      case 1: b = M::Batch(b.type(), static_cast<uint64_t>(nudge(rng, static_cast<int64_t>(b.start()), m.ops.size())), b.count()); break;
      case 2: b = M::Batch(b.type(), b.start(), static_cast<uint64_t>(nudge(rng, static_cast<int64_t>(b.count()), m.ops.size()))); break;
      case 3: m.batches.push_back(b); return true;
      case 4: m.batches.erase(m.batches.begin() + static_cast<long>(i)); return true;
      default: std::swap(m.batches[i], m.batches[below(rng, m.batches.size())]); return true;
    }
    m.batches[i] = b;
    return true;
  }

  bool task() {
    if (m.tasks.empty()) return false;
    M::TaskUnion& u = m.tasks[below(rng, m.tasks.size())];
    // Only these two kinds of task are edited, and their device addresses are carried over
    // unchanged; any other kind reports no change.
    if (auto* w = u.AsConstantWrite()) {
      *w = M::ConstantWrite(static_cast<uint32_t>(nudge(rng, w->const_offset(), m.constants.size())),
                            w->device_address(), static_cast<uint64_t>(nudge(rng, static_cast<int64_t>(w->size()), m.constants.size())),
                            w->cache_key());
    } else if (auto* v = u.AsVariableTransfer()) {
      *v = M::VariableTransfer(static_cast<uint32_t>(nudge(rng, v->activation_offset(), activation())),
                               v->device_address(), static_cast<uint64_t>(nudge(rng, static_cast<int64_t>(v->size()), activation())),
                               static_cast<uint8_t>(below(rng, 2)));
    } else {
      return false;
    }
    return true;
  }

  bool sizes() {
    if (chance(rng, 2) && m.layout) {
      m.layout->activation_size = static_cast<uint32_t>(std::clamp<int64_t>(nudge(rng, activation(), 4096), 0, 1 << 20));
    } else {
      // The clamp matters because nudge may return almost any 64-bit value, which would otherwise
      // become the size passed to resize. Constants stay within 65536 bytes and the activation
      // size within 1048576.
      const int64_t n = std::clamp<int64_t>(nudge(rng, static_cast<int64_t>(m.constants.size()), 256), 0, 1 << 16);
      m.constants.resize(static_cast<size_t>(n), static_cast<uint8_t>(rng()));
    }
    return true;
  }

  bool mutate() {
    // The case labels are weights out of 16: five for parameter words, two each for codes,
    // tensors, batches and sizes, and one each for insert, delete and task.
    switch (below(rng, 16)) {
      case 0: case 1: case 2: case 3: case 4: return opWord();
      case 5: case 6: return opCode();
      case 7: return opInsert();
      case 8: return opDelete();
      case 9: case 10: return tensor();
      case 11: case 12: return batch();
      case 13: return task();
      default: return sizes();
    }
  }
};

}  // namespace

size_t mutateModel(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  Rng rng(seed);
  flatbuffers::Verifier verifier(data, size);
  // The order matters: unpackable reads through the buffer's offsets, so it must come after the
  // verifier.
  if (chance(rng, 4) || size < 8 || !M::VerifyKalvexBuffer(verifier) || !unpackable(*M::GetKalvex(data)))
    return LLVMFuzzerMutate(data, size, max_size);

  std::unique_ptr<M::KalvexT> model = M::UnPackKalvex(data);
  Model edit{*model, rng};
  bool changed = false;
  // mutate stands to the left of the ||, so each round runs even when an earlier one has already
  // changed something.
  for (size_t n = 1 + below(rng, 3); n > 0; --n) changed = edit.mutate() || changed;
  if (!changed) return LLVMFuzzerMutate(data, size, max_size);

  flatbuffers::FlatBufferBuilder fbb(size + 256);
  fbb.Finish(M::Kalvex::Pack(fbb, model.get()), "M4R0");
  // data still holds the original input here, so the fallback mutates that, and the copy below
  // can't exceed max_size.
  if (fbb.GetSize() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, fbb.GetBufferPointer(), fbb.GetSize());
  return fbb.GetSize();
}

}  // namespace zqfuzz
