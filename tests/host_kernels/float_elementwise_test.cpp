// Float element-wise kernels: the defined result of each, in place and
// overlapping operands, the strided kernels' passes, and the footprints.
#include <climits>
#include <functional>
#include <utility>

#include "float_test_support.h"
#include "host_kernels/float/Reference.h"

namespace {

using namespace floattest;
using ZQM4R::Op;

// Builds small float arenas holding a kernel's activation inputs and output side by side, runs the
// kernel on them, and compares the result with hand-worked values or with a reference run on a
// copy. Parameter structs take byte offsets, which at() makes from element indexes, while the
// references take plain pointers. Slopes, scales, biases and V vectors travel in a separate
// constants array. Elements preset to kUntouched show stray writes. The footprint tests pass the
// same structs to footprintOf with the two area sizes in bytes and expect a problem text, empty
// when the accesses fit.
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs a one-input kernel over `in` (at element 0, output right after it).
template <class Make>
Floats runUnary(Op op, const Floats& in, Make make) {
  // The arena is n inputs, n outputs and one guard element. With n = 4 the output fills elements 4
  // to 7, and element 8 must still hold kUntouched afterwards, so a write one past the end is
  // noticed.
  const int32_t n = static_cast<int32_t>(in.size());
  Floats arena = in;
  arena.resize(in.size() * 2 + 1, kUntouched);
  run(op, arena, {}, make(0, at(n), n));
  EXPECT_EQ(arena.back(), kUntouched);
  // Drops the inputs in front and the guard at the back, leaving the n results.
  return Floats(arena.begin() + n, arena.end() - 1);
}

struct UnaryCase {
  const char* name;
  Op op;
  // RELUCLIPPEDF32 takes param0 as its lower and param1 as its upper bound; MULTKF32 and
  // LEAKYRELUF32 read param0 alone.
  float param0, param1;  // factor / alpha / bounds, where the kernel has them
  Floats in, expected;
};

// Maps a table row to the kernel's own parameter struct. The argument orders differ: MULTKF32
// takes its scalar before the count, the other kernels with parameters take them after it.
Floats runCase(const UnaryCase& c) {
  switch (c.op) {
    case Op::MULTKF32:
      return runUnary(c.op, c.in, [&](int32_t i, int32_t o, int32_t n) { return ZQM4R::MULTKF32(i, o, c.param0, n); });
    case Op::LEAKYRELUF32:
      return runUnary(c.op, c.in, [&](int32_t i, int32_t o, int32_t n) { return ZQM4R::LEAKYRELUF32(i, o, n, c.param0); });
    case Op::RELUCLIPPEDF32:
      return runUnary(c.op, c.in, [&](int32_t i, int32_t o, int32_t n) {
        return ZQM4R::RELUCLIPPEDF32(i, o, n, c.param0, c.param1);
      });
    case Op::RELUF32:
      return runUnary(c.op, c.in, [](int32_t i, int32_t o, int32_t n) { return ZQM4R::RELUF32(i, o, n); });
    case Op::SIGMOIDF32:
      return runUnary(c.op, c.in, [](int32_t i, int32_t o, int32_t n) { return ZQM4R::SIGMOIDF32(i, o, n); });
    case Op::SOFTMAXF32:
      return runUnary(c.op, c.in, [](int32_t i, int32_t o, int32_t n) { return ZQM4R::SOFTMAXF32(i, o, n); });
    default:
      // ADD_FAILURE records the failure without stopping the test, so an empty result has to be
      // returned for the caller to go on with.
      ADD_FAILURE() << "no such case";
      return {};
  }
}

// Reversed bounds reveal the clipping order: with lower 6 and upper 0, -1 is first raised to 6 and
// then cut to 0, whereas the other order would give 6. In the softmax of {0, 100}, exp(100)
// exceeds the float range, so the sum is infinite and the results are 1 / inf = 0 and inf / inf =
// NaN.
TEST(ElementwiseF32, UnaryExactResults) {
  // Exactly 6 and -6 still go through the formula. The inputs 6.0000005f and -6.0000005f are the
  // neighbouring floats just outside, where the result jumps to exactly 1 or 0. The formula is
  // written with expf because the comparison is on bits.
  const float s6 = 1.0f / (1.0f + expf(-6.0f)), sm6 = 1.0f / (1.0f + expf(6.0f));
  const UnaryCase cases[] = {
      {"relu keeps -0 and NaN, zeroes negatives", Op::RELUF32, 0, 0, {-0.0f, -1e-30f, 2, kNaN, -kInf}, {-0.0f, 0.0f, 2, kNaN, 0.0f}},
      {"leaky relu", Op::LEAKYRELUF32, 0.1f, 0, {-2, 2, -0.0f, kNaN}, {-2 * 0.1f, 2, -0.0f, kNaN}},
      {"clipped relu", Op::RELUCLIPPEDF32, 0, 6, {-1, 3, 7, kNaN, -0.0f}, {0, 3, 6, kNaN, -0.0f}},
      {"clipped relu applies the lower bound first", Op::RELUCLIPPEDF32, 6, 0, {-1, 3, 7}, {0, 0, 0}},
      {"times a scalar", Op::MULTKF32, -0.5f, 0, {2, 0, kInf, 3e38f}, {-1, -0.0f, -kInf, -1.5e38f}},
      {"sigmoid saturates only beyond 6", Op::SIGMOIDF32, 0, 0,
       {-6.0000005f, -6.0f, 6.0000005f, 6.0f, 0.0f, kNaN}, {0.0f, sm6, 1.0f, s6, 0.5f, kNaN}},
      {"softmax without the maximum subtracted", Op::SOFTMAXF32, 0, 0, {0, 100}, {0, kNaN}},
      {"softmax of one element", Op::SOFTMAXF32, 0, 0, {-3}, {1}},
  };
  for (const auto& c : cases) EXPECT_TRUE(sameBits(c.expected, runCase(c))) << c.name;
}

// Checks against decimal values, independent of the expf formula used for the exact results, hence
// the tolerance. For {1, 2, 3} the first softmax result is e / (e + e^2 + e^3) = 0.0900306.
TEST(ElementwiseF32, SigmoidAndSoftmaxValues) {
  const Floats s = runCase({"", Op::SIGMOIDF32, 0, 0, {-6.0f, 6.0f}, {}});
  EXPECT_NEAR(s[0], 0.0024726f, 1e-7f);
  EXPECT_NEAR(s[1], 0.9975274f, 1e-7f);
  const Floats m = runCase({"", Op::SOFTMAXF32, 0, 0, {1, 2, 3}, {}});
  EXPECT_NEAR(m[0], 0.0900306f, 1e-7f);
  EXPECT_NEAR(m[1], 0.2447285f, 1e-7f);
  EXPECT_NEAR(m[2], 0.6652410f, 1e-7f);
}

TEST(ElementwiseF32, SoftmaxInPlaceAndOverlapping) {
  // In place every element is read before it is written; with the output one
  // element behind the input, step 2 reads what step 2 wrote.
  std::mt19937 rng(17);
  // The input is elements 2 to 38. An offset of 40 puts the output at 42 to 78, clear of it; the
  // other offsets overlap.
  for (int32_t out_at : {0, 1, -1, 40}) {
    Floats start = randomFloats(90, rng, 5);
    Floats expected = start, got = start;
    kalvex::ref::softmaxF32(expected.data() + 2, expected.data() + 2 + out_at, 37);
    run(Op::SOFTMAXF32, got, {}, ZQM4R::SOFTMAXF32(at(2), at(2 + out_at), 37));
    // Compares the whole arena, so a write outside the 37 outputs fails as well.
    EXPECT_TRUE(sameBits(expected, got)) << out_at;
  }
}

// The signed zeros matter: -0 + -0 stays -0, and 1 / -0 is -inf where 1 / 0 is +inf. In the sum,
// 3e38 + 3e38 overflows to infinity.
TEST(ElementwiseF32, BinaryResults) {
  struct Case {
    const char* name;
    Op op;
    Floats a, b, expected;
  } cases[] = {
      {"sum", Op::SUMF32, {1, -0.0f, kInf, 3e38f}, {2, -0.0f, -kInf, 3e38f}, {3, -0.0f, kNaN, kInf}},
      {"product", Op::MULTF32, {3, -0.0f, kInf}, {-2, 5, 0}, {-6, -0.0f, kNaN}},
      {"division by zero gives infinity or NaN, no trap", Op::DIVF32, {1, 0, -1, 1}, {0, 0, 0, -0.0f}, {kInf, kNaN, -kInf, -kInf}},
  };
  for (const auto& c : cases) {
    const int32_t n = static_cast<int32_t>(c.a.size());
    Floats arena = c.a;
    // Lays out a at element 0, b at n and the output at 2n, followed by one guard element.
    arena.insert(arena.end(), c.b.begin(), c.b.end());
    arena.resize(arena.size() + c.a.size() + 1, kUntouched);
    const ZQM4R::SUMF32 p(0, at(n), at(2 * n), n);
    if (c.op == Op::SUMF32) run(c.op, arena, {}, p);
    if (c.op == Op::MULTF32) run(c.op, arena, {}, ZQM4R::MULTF32(0, at(n), at(2 * n), n));
    if (c.op == Op::DIVF32) run(c.op, arena, {}, ZQM4R::DIVF32(0, at(n), at(2 * n), n));
    EXPECT_TRUE(sameBits(c.expected, Floats(arena.begin() + 2 * n, arena.end() - 1))) << c.name;
    EXPECT_EQ(arena.back(), kUntouched) << c.name;
  }
}

// With the output one element ahead, the sum written for element 0 is the first operand of element
// 1, so the results accumulate: a0 + b0, then a0 + b0 + b1. A kernel that loads several elements
// before storing gives other values there.
TEST(ElementwiseF32, InPlaceAndOverlappingOperands) {
  // Exactly in place, and shifted by one element either way: the result of
  // ascending element order, as the reference defines it.
  for (int32_t out_at : {0, 1, -1}) {
    // Seeding inside the loop gives the three shifts the same data.
    std::mt19937 rng(10);
    Floats arena = randomFloats(64, rng, 5);
    Floats expected = arena;
    float* e = expected.data() + 8;
    // The first operand is elements 8 to 27 and the second 32 to 51. The output ends at element 28
    // at the latest, so the second operand is not overwritten.
    kalvex::ref::sumF32(e, e + 24, e + out_at, 20);
    run(Op::SUMF32, arena, {}, ZQM4R::SUMF32(at(8), at(32), at(8 + out_at), 20));
    EXPECT_TRUE(sameBits(expected, arena)) << out_at;
  }
}

// Every element-wise kernel through the table against its reference, on
// special values, counts with vector tails, apart from and exactly on its input.
TEST(ElementwiseF32, MatchesReferenceOnSpecialValues) {
  using namespace kalvex::ref;
  using Fn = std::function<void(Floats&, int32_t in, int32_t in_b, int32_t out, int32_t n)>;
  // k serves both as the factor of MULTKF32 and as the slope of LEAKYRELUF32.
  const float k = -1.75f, lo = -0.5f, hi = 0.75f;
  // PRELUF32 uses the first three as slopes. BATCHNORMF32 uses the first three as scales and the
  // last three as biases.
  const Floats consts = {0.5f, -2, kNaN, 1e-39f, -0.0f, 3};  // slopes, scales, biases
  // Turns an element index into the pointer a reference needs; the kernels get the same index
  // through at().
  auto f = [](Floats& v, int32_t i) { return v.data() + i; };
  // Each entry pairs the kernel run (first) with its reference (second), both taking element
  // indexes. One-input kernels ignore the second input. BATCHNORMF32 turns n into n / 3 rows of 3
  // channels, so n = 7 covers 6 elements and n = 1 covers none.
  const std::pair<const char*, std::pair<Fn, Fn>> kernels[] = {
      {"SUMF32", {[&](Floats& v, int32_t a, int32_t b, int32_t o, int32_t n) { run(Op::SUMF32, v, {}, ZQM4R::SUMF32(at(a), at(b), at(o), n)); },
                  [&](Floats& v, int32_t a, int32_t b, int32_t o, int32_t n) { sumF32(f(v, a), f(v, b), f(v, o), n); }}},
      {"MULTF32", {[&](Floats& v, int32_t a, int32_t b, int32_t o, int32_t n) { run(Op::MULTF32, v, {}, ZQM4R::MULTF32(at(a), at(b), at(o), n)); },
                   [&](Floats& v, int32_t a, int32_t b, int32_t o, int32_t n) { multF32(f(v, a), f(v, b), f(v, o), n); }}},
      {"DIVF32", {[&](Floats& v, int32_t a, int32_t b, int32_t o, int32_t n) { run(Op::DIVF32, v, {}, ZQM4R::DIVF32(at(a), at(b), at(o), n)); },
                  [&](Floats& v, int32_t a, int32_t b, int32_t o, int32_t n) { divF32(f(v, a), f(v, b), f(v, o), n); }}},
      {"MULTKF32", {[&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { run(Op::MULTKF32, v, {}, ZQM4R::MULTKF32(at(a), at(o), k, n)); },
                    [&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { multKF32(f(v, a), f(v, o), k, n); }}},
      {"RELUF32", {[&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { run(Op::RELUF32, v, {}, ZQM4R::RELUF32(at(a), at(o), n)); },
                   [&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { reluF32(f(v, a), f(v, o), n); }}},
      {"LEAKYRELUF32", {[&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { run(Op::LEAKYRELUF32, v, {}, ZQM4R::LEAKYRELUF32(at(a), at(o), n, k)); },
                        [&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { leakyReluF32(f(v, a), f(v, o), n, k); }}},
      {"RELUCLIPPEDF32", {[&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { run(Op::RELUCLIPPEDF32, v, {}, ZQM4R::RELUCLIPPEDF32(at(a), at(o), n, lo, hi)); },
                          [&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { reluClippedF32(f(v, a), f(v, o), n, lo, hi); }}},
      {"SIGMOIDF32", {[&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { run(Op::SIGMOIDF32, v, {}, ZQM4R::SIGMOIDF32(at(a), at(o), n)); },
                      [&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { sigmoidF32(f(v, a), f(v, o), n); }}},
      {"PRELUF32", {[&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { run(Op::PRELUF32, v, consts, ZQM4R::PRELUF32(at(a), 0, at(o), 3, n)); },
                    [&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { preluF32(f(v, a), consts.data(), f(v, o), 3, n); }}},
      {"BATCHNORMF32", {[&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { run(Op::BATCHNORMF32, v, consts, ZQM4R::BATCHNORMF32(at(a), 0, at(3), at(o), n / 3, 3)); },
                        [&](Floats& v, int32_t a, int32_t, int32_t o, int32_t n) { batchNormF32(f(v, a), consts.data(), consts.data() + 3, f(v, o), n / 3, 3); }}},
  };
  std::mt19937 rng(15);
  for (const auto& [name, fns] : kernels)
    for (int32_t n : {1, 7, 8, 9, 33, 1000})
      for (bool inPlace : {false, true}) {
        // Element 0 is a border, the inputs start at 1 and n + 1, the separate output at 2n + 1,
        // and element 3n + 1 is the other border. For n = 8 that makes 26 elements.
        const Floats start = randomFloats(size_t(3 * n + 2), rng, 15);
        Floats expected = start, got = start;
        const int32_t out = inPlace ? 1 : 2 * n + 1;
        fns.second(expected, 1, n + 1, out, n);
        fns.first(got, 1, n + 1, out, n);
        // The bits of the entire arena must agree, including the borders and the inputs.
        EXPECT_TRUE(sameBits(expected, got)) << name << " n " << n << (inPlace ? " in place" : "");
      }
}

// INT_MIN is included because stepping below it or negating it overflows, so a kernel has to
// reject the count before doing arithmetic on it.
TEST(ElementwiseF32, NoCountLeavesTheOutputUntouched) {
  for (int32_t n : {0, -1, INT_MIN}) {
    Floats arena(16, 1.0f);
    // Elements 0 to 7 are inputs and 8 to 15 the output area shared by the kernels below.
    std::fill(arena.begin() + 8, arena.end(), kUntouched);
    run(Op::SUMF32, arena, {}, ZQM4R::SUMF32(0, 0, at(8), n));
    run(Op::MULTF32, arena, {}, ZQM4R::MULTF32(0, 0, at(8), n));
    run(Op::DIVF32, arena, {}, ZQM4R::DIVF32(0, 0, at(8), n));
    run(Op::MULTKF32, arena, {}, ZQM4R::MULTKF32(0, at(8), 2.0f, n));
    run(Op::RELUF32, arena, {}, ZQM4R::RELUF32(0, at(8), n));
    run(Op::LEAKYRELUF32, arena, {}, ZQM4R::LEAKYRELUF32(0, at(8), n, 0.5f));
    run(Op::RELUCLIPPEDF32, arena, {}, ZQM4R::RELUCLIPPEDF32(0, at(8), n, 0, 1));
    run(Op::SIGMOIDF32, arena, {}, ZQM4R::SIGMOIDF32(0, at(8), n));
    run(Op::SOFTMAXF32, arena, {}, ZQM4R::SOFTMAXF32(0, at(8), n));
    run(Op::PRELUF32, arena, Floats{1}, ZQM4R::PRELUF32(0, 0, at(8), 1, n));
    run(Op::BATCHNORMF32, arena, Floats{1, 1}, ZQM4R::BATCHNORMF32(0, 0, at(4), at(8), n, 1));
    // One check covers the eleven kernels run above, so a failure message names the count but not
    // the kernel.
    EXPECT_TRUE(sameBits(Floats(8, kUntouched), Floats(arena.begin() + 8, arena.end()))) << n;
  }
}

// Slopes apply to negative elements only: -4 starts the second group and takes slope 0.5 again,
// giving -2, while 5 passes unchanged and -6 times -1 gives 6.
TEST(PreluF32, SlopesRepeatPerGroup) {
  Floats arena = {-1, -2, -3, -4, 5, -6};
  arena.resize(12, kUntouched);
  run(Op::PRELUF32, arena, Floats{0.5f, 2, -1}, ZQM4R::PRELUF32(0, 0, at(6), 3, 6));
  EXPECT_TRUE(sameBits({-0.5f, -4, 3, -2, 5, 6}, Floats(arena.begin() + 6, arena.end())));
}

TEST(PreluF32, LastGroupStopsAtCount) {
  // count 5 with 3 channels: the second group has two elements; the element
  // at index 5 is neither read nor written.
  Floats arena = {-1, -1, -1, -1, -1, -1, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
  run(Op::PRELUF32, arena, Floats{1, 2, 3}, ZQM4R::PRELUF32(0, 0, at(6), 3, 5));
  EXPECT_TRUE(sameBits({-1, -2, -3, -1, -2, kUntouched}, Floats(arena.begin() + 6, arena.end())));
  // The output starts at byte 24 and holds 5 floats, so it ends at byte 44. Counting two full
  // groups would wrongly demand 48.
  EXPECT_EQ(footprintOf(Op::PRELUF32, ZQM4R::PRELUF32(0, 0, at(6), 3, 5), 44, 12), "");
  EXPECT_EQ(footprintOf(Op::PRELUF32, ZQM4R::PRELUF32(0, 0, at(6), 3, 5), 43, 12), "writes past the activation area");
}

// (1 + e)(1 - e) - 1 is exactly -e^2 = -2^-46. Rounding the product first would turn it into 1 and
// the result into 0, so the first element tells a fused multiply-add from two separate steps.
TEST(BatchNormF32, RoundsOnce) {
  const float e = std::ldexp(1.0f, -23);
  Floats arena = {1 + e, 2, kUntouched, kUntouched};
  run(Op::BATCHNORMF32, arena, Floats{1 - e, -1}, ZQM4R::BATCHNORMF32(0, 0, at(1), at(2), 2, 1));
  EXPECT_TRUE(sameBits({-std::ldexp(1.0f, -46), std::fma(2.0f, 1 - e, -1.0f)}, Floats(arena.begin() + 2, arena.end())));
}

// Runs in place on 2 rows of 3 channels. Scales and biases restart with each row: 3 * 100 - 1 =
// 299 in the first, 6 * 100 - 1 = 599 in the second.
TEST(BatchNormF32, ChannelsPerRow) {
  Floats arena = {1, 2, 3, 4, 5, 6};
  run(Op::BATCHNORMF32, arena, Floats{1, 10, 100, 0.5f, 0, -1}, ZQM4R::BATCHNORMF32(0, 0, at(3), 0, 2, 3));
  EXPECT_TRUE(sameBits({1.5f, 20, 299, 4.5f, 50, 599}, arena));
}

// ---------------------------------------------------------------- strided

TEST(StridedF32, Passes) {
  struct Case {
    int32_t extent, stride;
    int64_t passes;
  } cases[] = {{1, 100, 1}, {300, 100, 3}, {301, 100, 4}, {100, 100, 1}, {0, 5, 0}, {7, 1, 7},
               {INT_MAX, INT_MAX, 1}, {INT_MAX, 1, INT_MAX}};
  for (const auto& c : cases)
    EXPECT_EQ(kalvex::ref::stridedPasses(c.extent, c.stride), c.passes) << c.extent << " / " << c.stride;
}

// An extent of 300 with input stride 100 gives 3 passes, which read elements 0 to 3, 100 to 103
// and 200 to 203. Output stride 4 equals the inner count, so the results are packed without gaps.
TEST(StridedF32, MultKRunsOnePassPerInputStride) {
  Floats arena(300 + 12, kUntouched);
  // Each input holds its own index, so a result divided by 2 tells which element was read.
  for (int i = 0; i < 300; ++i) arena[size_t(i)] = float(i);
  run(Op::STRIDEDMULTKF32, arena, {}, ZQM4R::STRIDEDMULTKF32(0, at(300), 2.0f, 300, 4, 100, 4));
  EXPECT_TRUE(sameBits({0, 2, 4, 6, 200, 202, 204, 206, 400, 402, 404, 406}, Floats(arena.begin() + 300, arena.end())));
}

TEST(StridedF32, VectorOperands) {
  const Floats v = {10, 20, 30, 40, 50, 60};
  Floats in = {1, 2, 3, 4, 5, 6};
  {
    // Sum: every pass starts at V[vector_start].
    Floats arena = in;
    arena.resize(12, kUntouched);
    // The last five arguments are input stride 3, V inner stride 1, V start 2 and output stride 3
    // after the inner count of 3. Both passes add 30, 40, 50, so the second gives 4 + 30 = 34.
    run(Op::STRIDEDSUMVF32, arena, v, ZQM4R::STRIDEDSUMVF32(0, 0, at(6), 6, 3, 3, 1, 2, 3));
    EXPECT_TRUE(sameBits({31, 42, 53, 34, 45, 56}, Floats(arena.begin() + 6, arena.end())));
  }
  {
    // Product with vector_outer_stride 0: every pass uses the same V[0..n).
    Floats arena = in;
    arena.resize(12, kUntouched);
    // In the product the argument after the V inner stride is the outer stride, not a start index
    // as in the sum.
    run(Op::STRIDEDMULTVF32, arena, v, ZQM4R::STRIDEDMULTVF32(0, 0, at(6), 6, 3, 3, 1, 0, 3));
    EXPECT_TRUE(sameBits({10, 40, 90, 40, 100, 180}, Floats(arena.begin() + 6, arena.end())));
  }
  {
    // Product moving along V by 3 per pass, V inner stride 0, output stride 4.
    Floats arena = in;
    arena.resize(14, kUntouched);
    // Inner stride 0 makes V a single factor per pass: V[0] = 10 for the first and V[3] = 40 for
    // the second. Output stride 4 with 3 results per pass leaves a gap element that must stay
    // untouched.
    run(Op::STRIDEDMULTVF32, arena, v, ZQM4R::STRIDEDMULTVF32(0, 0, at(6), 6, 3, 3, 0, 3, 4));
    EXPECT_TRUE(sameBits({10, 20, 30, kUntouched, 160, 200, 240, kUntouched}, Floats(arena.begin() + 6, arena.end())));
  }
}

TEST(StridedF32, MatchesReferenceOnRandomPasses) {
  using kalvex::ref::StridedDims;
  std::mt19937 rng(16);
  const Floats v = randomFloats(600, rng, 10);  // passes * 5 + 21 * 2 at most
  for (int round = 0; round < 60; ++round) {
    std::uniform_int_distribution<int32_t> dn(1, 21), ds(1, 30), dvs(0, 2), dvo(0, 5);
    const int32_t n = dn(rng), is = ds(rng), extent = ds(rng) * 3;
    // Output strides that keep passes apart, put them on their input, or make
    // a pass overwrite what a later pass reads.
    const int32_t os = round % 3 == 0 ? is : dn(rng);
    // The input ends before element 110, since the last pass starts below the extent of at most 90
    // and has at most 21 elements. Offset 400 is therefore clear of it, while 0 and 3 overlap it.
    const int32_t out_at = round % 4 == 0 ? 0 : (round % 4 == 1 ? 3 : 400);
    // vos is used by the product only and vstart by the sum only.
    const int32_t vis = dvs(rng), vos = dvo(rng), vstart = dvo(rng);
    const StridedDims d{extent, n, is, os};
    const int64_t passes = kalvex::ref::stridedPasses(extent, is);
    // Sized for the last pass at the larger of the two strides, so input and output both fit. The
    // extent is at least 3, so there is at least one pass and passes - 1 is not negative.
    const Floats start = randomFloats(size_t(out_at + (passes - 1) * std::max(is, os) + n), rng, 10);
    for (Op op : {Op::STRIDEDMULTKF32, Op::STRIDEDMULTVF32, Op::STRIDEDSUMVF32}) {
      Floats expected = start, got = start;
      float* e = expected.data();
      if (op == Op::STRIDEDMULTKF32) {
        kalvex::ref::stridedMultKF32(e, e + out_at, -1.5f, d);
        run(op, got, {}, ZQM4R::STRIDEDMULTKF32(0, at(out_at), -1.5f, extent, n, is, os));
      } else if (op == Op::STRIDEDMULTVF32) {
        kalvex::ref::stridedMultVF32(e, v.data(), e + out_at, d, vis, vos);
        run(op, got, v, ZQM4R::STRIDEDMULTVF32(0, 0, at(out_at), extent, n, is, vis, vos, os));
      } else {
        kalvex::ref::stridedSumVF32(e, v.data(), e + out_at, d, vis, vstart);
        run(op, got, v, ZQM4R::STRIDEDSUMVF32(0, 0, at(out_at), extent, n, is, vis, vstart, os));
      }
      EXPECT_TRUE(sameBits(expected, got)) << "round " << round << " op " << int(op);
    }
  }
}

// An extent of 0 means no pass; an inner count of 0 or below means passes without elements.
TEST(StridedF32, NothingWithoutExtentOrInnerCount) {
  for (auto [extent, inner] : {std::pair{0, 4}, {8, 0}, {8, -1}}) {
    Floats arena(16, kUntouched);
    run(Op::STRIDEDMULTKF32, arena, {}, ZQM4R::STRIDEDMULTKF32(0, at(8), 2.0f, extent, inner, 4, 4));
    EXPECT_TRUE(sameBits(Floats(16, kUntouched), arena)) << extent << " " << inner;
  }
}

TEST(StridedF32, Footprint) {
  using MK = ZQM4R::STRIDEDMULTKF32;
  using MV = ZQM4R::STRIDEDMULTVF32;
  using SV = ZQM4R::STRIDEDSUMVF32;
  // Arena 400 bytes, constants 40 bytes (10 floats).
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(0, at(12), 2, 12, 4, 4, 4), 400, 40), "");
  // Three passes of 4 floats take 48 bytes. Starting at byte 353 they end at 401, one past the
  // arena; 352 would be the last start that fits.
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(0, 400 - 47, 2, 12, 4, 4, 4), 400, 40), "writes past the activation area");
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(400 - 47, 0, 2, 12, 4, 4, 4), 400, 40), "reads past the activation area");
  // The passes advance through the extent by the input stride, so a stride of 0 or below would not
  // reach its end.
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(0, 200, 2, 12, 4, 0, 4), 400, 40), "would never end");
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(0, 200, 2, 12, 4, -4, 4), 400, 40), "would never end");
  // A negative extent or inner count is reported here, although the kernel run with a negative
  // inner count is expected just to write nothing.
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(0, 200, 2, -12, 4, 4, 4), 400, 40), "has a negative count");
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(0, 200, 2, 12, -4, 4, 4), 400, 40), "has a negative count");
  // With extent 0 there is nothing to access, so neither the far offsets nor the zero stride is a
  // problem.
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(9999, 9999, 2, 0, 4, 0, 4), 400, 40), "");
  // Output stride 0 or negative: every pass writes at or below the first.
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(0, 0, 2, 12, 4, 4, 0), 400, 40), "");
  // The passes start at bytes 32, 16 and 0. From byte 28 the third would start at -4, and going
  // below the arena gets the same text as running past its end.
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(0, 32, 2, 12, 4, 4, -4), 400, 40), "");
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTKF32, MK(0, 28, 2, 12, 4, 4, -4), 400, 40), "writes past the activation area");
  // V: 3 passes of 4 with inner stride 1 and outer stride 2 reach V[2 * 2 + 3] = V[7].
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTVF32, MV(0, 8, at(12), 12, 4, 4, 1, 2, 4), 400, 40), "");
  EXPECT_EQ(footprintOf(Op::STRIDEDMULTVF32, MV(0, 12, at(12), 12, 4, 4, 1, 2, 4), 400, 40), "reads past the constants");
  // The last read is V[3 + 3 * 2] = V[9], the tenth and final constant. Start 4 would reach V[10],
  // and start -1 begins below the constants.
  EXPECT_EQ(footprintOf(Op::STRIDEDSUMVF32, SV(0, 0, at(12), 12, 4, 4, 2, 3, 4), 400, 40), "");
  EXPECT_EQ(footprintOf(Op::STRIDEDSUMVF32, SV(0, 0, at(12), 12, 4, 4, 2, 4, 4), 400, 40), "reads past the constants");
  EXPECT_EQ(footprintOf(Op::STRIDEDSUMVF32, SV(0, 0, at(12), 12, 4, 4, 2, -1, 4), 400, 40), "reads past the constants");
}

// Ten floats take 40 bytes, so an operand or output at byte 84 ends at 124, past the 120-byte
// arena.
TEST(ElementwiseF32, Footprint) {
  EXPECT_EQ(footprintOf(Op::SUMF32, ZQM4R::SUMF32(0, 40, 80, 10), 120, 0), "");
  EXPECT_EQ(footprintOf(Op::SUMF32, ZQM4R::SUMF32(0, 84, 40, 10), 120, 0), "reads past the activation area");
  EXPECT_EQ(footprintOf(Op::DIVF32, ZQM4R::DIVF32(0, 40, 84, 10), 120, 0), "writes past the activation area");
  EXPECT_EQ(footprintOf(Op::SOFTMAXF32, ZQM4R::SOFTMAXF32(0, 84, 10), 120, 0), "writes past the activation area");
  // Offsets are not checked when the count is 0.
  EXPECT_EQ(footprintOf(Op::RELUF32, ZQM4R::RELUF32(9999, 9999, 0), 120, 0), "");
  // Four rows of 3 channels take 48 bytes for input and output alike. The three scales end at byte
  // 12 and the three biases at 24; biases from byte 16 would end at 28.
  EXPECT_EQ(footprintOf(Op::BATCHNORMF32, ZQM4R::BATCHNORMF32(0, 0, 12, 48, 4, 3), 96, 24), "");
  EXPECT_EQ(footprintOf(Op::BATCHNORMF32, ZQM4R::BATCHNORMF32(0, 0, 16, 48, 4, 3), 96, 24), "reads past the constants");
  // Three slopes starting at byte 4 end at byte 16, past the 12 bytes of constants.
  EXPECT_EQ(footprintOf(Op::PRELUF32, ZQM4R::PRELUF32(0, 4, 0, 3, 6), 24, 12), "reads past the constants");
  // More slopes than elements: only the slopes of the elements are read.
  EXPECT_EQ(footprintOf(Op::PRELUF32, ZQM4R::PRELUF32(0, 0, 0, 100, 2), 8, 8), "");
}

}  // namespace
