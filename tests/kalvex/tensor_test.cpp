// Host tensors: allocation, ownership, text form; views converted to tensors.

#include <gtest/gtest.h>

#include <sstream>

#include "kalvex/TensorView.h"
#include "zq_m4r/BasicTensor.h"

namespace {

using ZQ::BasicTensor;
using Quant = BasicTensor::quant_params_t;

// Goes through the tensor's stream operator, so the exact strings compared below fix its format:
// the name part is left out when the name is empty, and bytes is the element count times the
// element size.
std::string text(const BasicTensor& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

// One definition of the empty state, shared by the checks on fresh, deallocated, moved-from and
// untyped tensors. The ASSERT guards the scales[0] reads after it; when it fails it leaves only
// this helper, and the calling test goes on.
void expectDefault(const BasicTensor& t) {
  EXPECT_EQ(t.id, -1);
  EXPECT_TRUE(t.name.empty());
  EXPECT_TRUE(t.shape.empty());
  EXPECT_EQ(t.quant_params.axis, -1);
  ASSERT_EQ(t.quant_params.scales.size(), 1u);
  EXPECT_EQ(t.quant_params.scales[0].scale, 1.0);
  EXPECT_EQ(t.quant_params.scales[0].zero_point, 0);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_FALSE(t.is_external);
  EXPECT_EQ(t.element_count, 0u);
  EXPECT_EQ(t.element_size, 0u);
  EXPECT_EQ(t.element_type, nullptr);
}

TEST(Tensor, DefaultAndValueInitialisedParts) {
  BasicTensor t;
  expectDefault(t);
  // A value-initialised step is 0.0 and 0, unlike the single 1.0 and 0 step a default tensor
  // carries, so scale_t{} cannot serve as the neutral step.
  Quant::scale_t s{};
  EXPECT_EQ(s.scale, 0.0);
  EXPECT_EQ(s.zero_point, 0);
  EXPECT_EQ(text(t), "[ id = -1, shape = { }, type = void, bytes = 0 ]");
}

TEST(Tensor, AllocEveryElementType) {
  struct Case {
    ZQType type;
    size_t size;
    // A reference, because type_info cannot be copied; the objects typeid yields live until the
    // program ends.
    const std::type_info& info;
    const char* name;
  };
  const Case cases[] = {
      {FLOAT32, 4, typeid(float), "float32"},   {UINT8, 1, typeid(uint8_t), "uint8"},
      {INT8, 1, typeid(int8_t), "int8"},        {UINT16, 2, typeid(uint16_t), "uint16"},
      {INT16, 2, typeid(int16_t), "int16"},     {INT32, 4, typeid(int32_t), "int32"},
      {INT64, 8, typeid(int64_t), "int64"},     {FLOAT64, 8, typeid(double), "float64"},
      {UINT32, 4, typeid(uint32_t), "uint32"},  {UINT64, 8, typeid(uint64_t), "uint64"},
  };
  for (const auto& c : cases) {
    BasicTensor t;
    // Shape {2, 3} gives 6 elements, so the byte count runs from 6 for the one-byte types to 48
    // for the eight-byte ones.
    t.alloc(5, "t", {2, 3}, c.type, Quant{}, nullptr);
    EXPECT_EQ(t.element_count, 6u) << c.name;
    EXPECT_EQ(t.element_size, c.size) << c.name;
    ASSERT_NE(t.element_type, nullptr);
    EXPECT_EQ(*t.element_type, c.info) << c.name;
    EXPECT_FALSE(t.is_external);
    ASSERT_NE(t.data, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(t.data);
    for (size_t i = 0; i < 6 * c.size; ++i) ASSERT_EQ(bytes[i], 0) << c.name;  // zeroed
    EXPECT_EQ(text(t), std::string("[ id = 5, name = 't', shape = { 2 3 }, type = ") + c.name +
                           ", bytes = " + std::to_string(6 * c.size) + " ]");
  }
}

TEST(Tensor, AllocShapesAndQuantisation) {
  BasicTensor scalar;
  // No dimensions means a product of 1: a scalar still gets one element and a buffer.
  scalar.alloc(0, "", {}, FLOAT32, Quant{}, nullptr);
  EXPECT_EQ(scalar.element_count, 1u);
  EXPECT_NE(scalar.data, nullptr);

  BasicTensor empty;
  // A zero dimension makes the count 4 * 0 = 0. The tensor still counts as owning; the data
  // pointer is left unchecked here.
  empty.alloc(0, "", {4, 0}, UINT8, Quant{}, nullptr);
  EXPECT_EQ(empty.element_count, 0u);
  EXPECT_FALSE(empty.is_external);

  BasicTensor q;
  // Axis 2 and two steps on a one-dimensional shape: alloc stores the quantisation as given,
  // without matching it against the shape.
  q.alloc(1, "q", {3}, UINT8, Quant{2, {{0.5, 3}, {0.25, -1}}}, nullptr);
  EXPECT_EQ(q.quant_params.axis, 2);
  ASSERT_EQ(q.quant_params.scales.size(), 2u);
  EXPECT_EQ(q.quant_params.scales[1].scale, 0.25);
  EXPECT_EQ(q.quant_params.scales[1].zero_point, -1);

  BasicTensor ten;
  ten.alloc(0, "", {10}, FLOAT32, Quant{}, nullptr);
  EXPECT_EQ(text(ten), "[ id = 0, shape = { 10 }, type = float32, bytes = 40 ]");

  BasicTensor x;
  // 1 * 224 * 224 * 3 = 150528 elements of one byte each.
  x.alloc(3, "x", {1, 224, 224, 3}, UINT8, Quant{}, nullptr);
  EXPECT_EQ(text(x), "[ id = 3, name = 'x', shape = { 1 224 224 3 }, type = uint8, bytes = 150528 ]");
}

TEST(Tensor, AllocOfNoElementTypeChangesNothing) {
  BasicTensor t;
  t.alloc(4, "kept", {8}, INT32, Quant{}, nullptr);
  void* data = t.data;
  // Types that name no element type have to be turned away before the first member is written;
  // otherwise the tensor would describe one thing and hold the buffer of another.
  for (auto type : {UNDEFINED, static_cast<ZQType>(11), static_cast<ZQType>(0xFFFFFFFFu)}) {
    // Id, name and shape all differ from the first call, so even a partial write would show in the
    // checks below.
    t.alloc(9, "other", {1}, type, Quant{}, nullptr);
    EXPECT_EQ(t.id, 4);
    EXPECT_EQ(t.name, "kept");
    EXPECT_EQ(t.data, data);
    EXPECT_EQ(t.element_count, 8u);
  }
}

TEST(Tensor, AllocOfTooManyBytesThrows) {
  // Half the bits of size_t: with 64 bits this is 2^32, and 2^32 * 2^32 = 2^64, which is 0 in
  // size_t.
  const size_t big = size_t{1} << (sizeof(size_t) * 4);  // its square wraps to 0
  struct Case {
    const char* what;
    std::vector<size_t> shape;
    ZQType type;
  };
  const Case cases[] = {
      {"bytes past size_t", {SIZE_MAX / 2, 4}, FLOAT32},
      {"element count wraps to 0", {big, big}, UINT8},
      {"element count wraps to a small one", {big + 1, big - 1, 2}, UINT8},
  };
  for (const auto& c : cases) {
    BasicTensor t;
    EXPECT_THROW(t.alloc(1, "huge", c.shape, c.type, Quant{}, nullptr), std::bad_array_new_length) << c.what;
    // With data still null, the destructor has nothing to free after the throw.
    EXPECT_EQ(t.data, nullptr) << c.what;
    EXPECT_EQ(t.id, 1) << c.what;  // left after the description step, without data
  }

  // A zero dimension leaves nothing to allocate, however large the others.
  BasicTensor none;
  // The product of the first two dimensions already overflows before the zero is reached, so a
  // size check that gave up at the first overflow would wrongly throw here.
  none.alloc(2, "none", {big, big, 0}, UINT8, Quant{}, nullptr);
  EXPECT_EQ(none.element_count, 0u);
  EXPECT_FALSE(none.is_external);
  // Over external data nothing is allocated, so nothing is refused.
  uint8_t byte = 0;
  BasicTensor ext;
  // A single byte stands behind a shape of 2^64 elements, so this tensor's contents must not be
  // read or printed by element.
  ext.alloc(3, "ext", {big, big}, UINT8, Quant{}, &byte);
  EXPECT_EQ(ext.data, &byte);
}

TEST(Tensor, AllocFromItsOwnMembers) {
  BasicTensor t;
  t.alloc(1, "self", {2, 2}, UINT8, Quant{0, {{2.0, 1}}}, nullptr);
  // The arguments are the tensor's own members. An alloc that reset the tensor before it had
  // finished with them would end up with an empty name and shape. The change to INT16 shows that
  // the second call took effect: the element size goes from 1 to 2.
  t.alloc(2, t.name, t.shape, INT16, t.quant_params, nullptr);
  EXPECT_EQ(t.name, "self");
  EXPECT_EQ(t.shape, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(t.quant_params.scales[0].scale, 2.0);
  EXPECT_EQ(t.element_size, 2u);
}

TEST(Tensor, ExternalDataIsNeverFreed) {
  // The vector frees this memory itself. The non-zero pattern also shows that alloc does not clear
  // a caller's buffer the way it clears its own.
  std::vector<uint8_t> storage(16, 0xAB);
  {
    BasicTensor t;
    t.alloc(0, "ext", {16}, UINT8, Quant{}, storage.data());
    EXPECT_TRUE(t.is_external);
    EXPECT_EQ(t.data, storage.data());
    // Forgets the caller's pointer and resets the whole description, including is_external.
    t.dealloc();
    expectDefault(t);
    t.alloc(0, "ext", {16}, UINT8, Quant{}, storage.data());
  }  // destructor: still not freed (ASan would report a bad free)
  EXPECT_EQ(storage[15], 0xAB);
  BasicTensor d;
  // Deallocating a tensor that never held data is allowed and leaves it in its default state.
  d.dealloc();
  expectDefault(d);
}

TEST(Tensor, MoveTransfersOwnership) {
  BasicTensor a;
  a.alloc(7, "a", {4}, INT32, Quant{}, nullptr);
  void* data = a.data;
  // The pointer changes hands without a copy, and the source falls back to the default state, so
  // its destructor frees nothing.
  BasicTensor b(std::move(a));
  expectDefault(a);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.id, 7);
  BasicTensor c;
  c.alloc(1, "c", {1}, UINT8, Quant{}, nullptr);
  c = std::move(b);  // c's own buffer is freed, b's taken
  EXPECT_EQ(c.data, data);
  expectDefault(b);  // NOLINT(bugprone-use-after-move)

  // Nothing is reserved, so twenty insertions make the vector grow several times and relocate the
  // tensors it already holds.
  ZQ::BasicTensorVector v;
  for (int i = 0; i < 20; ++i) {
    BasicTensor t;
    t.alloc(i, "", {3}, FLOAT32, Quant{}, nullptr);
    v.push_back(std::move(t));  // reallocation moves, never frees twice
  }
  EXPECT_EQ(v[19].id, 19);
}

TEST(Tensor, CopyOfAnOwningTensorOwnsItsOwnData) {
  // A plain member-wise copy would free the same buffer twice.
  BasicTensor a;
  a.alloc(1, "a", {4}, UINT8, Quant{}, nullptr);
  // A fresh buffer is zeroed, so only a non-zero byte can prove that the contents were copied
  // along.
  static_cast<uint8_t*>(a.data)[2] = 9;
  BasicTensor b(a);
  EXPECT_NE(b.data, a.data);
  EXPECT_FALSE(b.is_external);
  EXPECT_EQ(static_cast<uint8_t*>(b.data)[2], 9);

  uint8_t ext[4] = {};
  BasicTensor e;
  e.alloc(2, "e", {4}, UINT8, Quant{}, ext);
  BasicTensor f;
  // A copy of a tensor over external data shares the pointer and the flag, so the caller's buffer
  // has to outlive both.
  f = e;
  EXPECT_EQ(f.data, ext);
  EXPECT_TRUE(f.is_external);
}

// ---------------------------------------------------------------- views

TEST(TensorView, ConvertsToATensorOverItsData) {
  uint8_t area[64] = {};
  ZQ::TensorView v;
  v.id = 3;
  v.name = "x";
  v.data = area;
  v.size = 8;
  v.type = 2;
  v.shape = {2, 4};
  v.scales = {0.5f};
  v.zero_points = {128};
  v.axis = -1;
  // The view's separate scale and zero-point lists become one list of pairs. 0.5f is exact in
  // binary, so widening it to double allows an exact comparison.
  BasicTensor t = v.toBasicTensor();
  EXPECT_EQ(t.id, 3);
  EXPECT_EQ(t.name, "x");
  EXPECT_EQ(t.data, area);
  EXPECT_TRUE(t.is_external);
  EXPECT_EQ(t.shape, (std::vector<size_t>{2, 4}));
  EXPECT_EQ(*t.element_type, typeid(uint8_t));
  EXPECT_EQ(t.quant_params.axis, -1);
  ASSERT_EQ(t.quant_params.scales.size(), 1u);
  EXPECT_EQ(t.quant_params.scales[0].scale, 0.5);
  EXPECT_EQ(t.quant_params.scales[0].zero_point, 128);
}

TEST(TensorView, TypeCodes) {
  struct Case {
    uint8_t code;
    ZQType type;
  };
  // Codes 4 and 7 lie beside valid ones, and 255 is the largest a uint8_t can hold; all three have
  // to give UNDEFINED.
  const Case cases[] = {{0, FLOAT32}, {1, INT32},     {2, UINT8},     {3, INT64},    {4, UNDEFINED},
                        {5, INT16},   {6, INT8},      {7, UNDEFINED}, {255, UNDEFINED}};
  // Eight bytes hold one element of the widest type in the table, INT64.
  uint8_t area[8] = {};
  for (const auto& c : cases) {
    // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(ZQ::TensorView::zqType(c.code), c.type) << int(c.code);
    ZQ::TensorView v;
    v.data = area;
    v.type = c.code;
    v.shape = {1};
    BasicTensor t = v.toBasicTensor();
    if (c.type == UNDEFINED) {
      // The view's data pointer is dropped as well, although it was set.
      expectDefault(t);  // no element type: the empty tensor
    } else {
      EXPECT_EQ(*t.element_type, BasicTensor::elementType(c.type)) << int(c.code);
      EXPECT_EQ(t.data, area);
    }
  }
}

TEST(TensorView, Quantisation) {
  uint8_t area[8] = {};
  ZQ::TensorView v;
  v.data = area;
  v.type = 2;
  v.shape = {1};

  // Whole-tensor step from the first entries; missing ones count as 1.0 and 0.
  v.axis = -1;
  v.scales = {};
  v.zero_points = {};
  auto t = v.toBasicTensor();
  ASSERT_EQ(t.quant_params.scales.size(), 1u);
  EXPECT_EQ(t.quant_params.scales[0].scale, 1.0);
  EXPECT_EQ(t.quant_params.scales[0].zero_point, 0);

  // Per-axis: as many steps as the shorter list.
  v.axis = 1;
  // Three scales and two zero points give min(3, 2) = 2 steps, and 0.125 is dropped. The count
  // comes from the lists, not from the shape, which is {1} here.
  v.scales = {0.5f, 0.25f, 0.125f};
  v.zero_points = {1, 2};
  t = v.toBasicTensor();
  EXPECT_EQ(t.quant_params.axis, 1);
  ASSERT_EQ(t.quant_params.scales.size(), 2u);
  EXPECT_EQ(t.quant_params.scales[1].scale, 0.25);
  EXPECT_EQ(t.quant_params.scales[1].zero_point, 2);
}

TEST(TensorView, NegativeDimensionWidensWithItsSign) {
  uint8_t area[4] = {};
  ZQ::TensorView v;
  v.data = area;
  v.type = 0;
  // Converted straight to size_t, -1 becomes SIZE_MAX; a detour through a 32-bit unsigned would
  // give 4294967295 instead. It works only because the data is external and nothing is allocated.
  v.shape = {-1};
  const auto t = v.toBasicTensor();
  EXPECT_EQ(t.shape[0], SIZE_MAX);
}

}  // namespace
