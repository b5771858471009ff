// The 8-bit kernels through kalvex::callOp. Parameter structs are written
// byte by byte at their file offsets, so the tests also pin the layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host_kernels/Ops.h"
#include "m4r/M4RSchema.h"

namespace {

using ZQM4R::Op;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
// This is 2^30, which as a fixed-point multiplier out of 2^31 means one half.
constexpr int32_t kHalf = 1073741824;
constexpr float kF2 = 0x1.8f5c2ap-2f;  // (150 * kF2) rounds to above 58.5

// A parameter struct as it lies in a model file.
struct Params {
  // Zero-filled, so a test may leave out any field whose value is 0.
  alignas(8) uint8_t bytes[80] = {};
  // The type of the value decides how many bytes are written, so the typed helpers below keep a
  // plain int literal from covering two 16-bit fields. Nothing checks that the offset plus the
  // size stays within 80. The returned reference may point to a temporary, which must be copied or
  // used within the same expression.
  template <typename T>
  Params& at(int offset, T v) {
    std::memcpy(bytes + offset, &v, sizeof v);
    return *this;
  }
  Params& i32(int o, int32_t v) { return at(o, v); }
  Params& i16(int o, int16_t v) { return at(o, v); }
  Params& f32(int o, float v) { return at(o, v); }
  Params& u8(int o, uint8_t v) { return at(o, v); }
};

// An arena and constants area; typed views for filling and reading back.
struct Areas {
  // The 0xEE fill marks bytes no kernel has written; many tests check that it survives just past
  // the output or in the gaps between passes.
  std::vector<uint8_t> arena = std::vector<uint8_t>(512, 0xEE);
  std::vector<uint8_t> constants = std::vector<uint8_t>(512, 0);

  // Writes the values back to back from a byte offset, without a bounds check. Name T explicitly:
  // plain integer literals would otherwise be deduced as int and take four bytes each.
  template <typename T>
  void put(std::vector<uint8_t>& area, int offset, std::initializer_list<T> values) {
    for (T v : values) {
      std::memcpy(area.data() + offset, &v, sizeof v);
      offset += sizeof v;
    }
  }
  // Copies the bytes out, so the offset need not be aligned for T and the result stays valid when
  // the arena changes later.
  template <typename T>
  std::vector<T> get(int offset, int count) const {
    std::vector<T> v(count);
    std::memcpy(v.data(), arena.data() + offset, count * sizeof(T));
    return v;
  }
  // Offsets in the parameters count from the start of these two buffers. The test itself must keep
  // them in range, as no footprint is checked here.
  void run(Op op, const Params& p) {
    kalvex::callOp(static_cast<unsigned long>(op), arena.data(), constants.data(), p.bytes);
  }
};

using Bytes = std::vector<uint8_t>;

// Keeps the thread's rounding mode as the test found it.
struct RoundingMode {
  // Taken before the constructor body changes the mode. Several kernels leave round-to-nearest
  // behind, so without the restore in the destructor one test could change the rounding of the
  // next.
  int saved = std::fegetround();
  explicit RoundingMode(int mode) { std::fesetround(mode); }
  ~RoundingMode() { std::fesetround(saved); }
};

// ---- Matrix products --------------------------------------------------------

// A = [[1,2,3],[4,5,6]] at arena 0, W = [[1,0,2],[3,1,0]] at constants 0,
// bias [10,-1] at constants 16; output at arena 100.
Areas matmulAreas() {
  Areas a;
  a.put<uint8_t>(a.arena, 0, {1, 2, 3, 4, 5, 6});
  // Each row of W holds the weights of one output column, so {1, 0, 2} belongs to column 0 and {3,
  // 1, 0} to column 1.
  a.put<uint8_t>(a.constants, 0, {1, 0, 2, 3, 1, 0});
  a.put<int32_t>(a.constants, 16, {10, -1});
  return a;
}

Params matmulQ8(int32_t rows, int32_t depth, int32_t columns, int16_t iz, int16_t wz, int16_t oz,
                float scale) {
  // The offsets match matmulAreas: bias at 16 in the constants, output at 100 in the arena. The
  // scale sits at 36 rather than 34 because a float is aligned to four bytes.
  return Params{}.i32(0, 0).i32(4, 0).i32(8, 16).i32(12, 100).i32(16, rows).i32(20, depth)
      .i32(24, columns).i16(28, iz).i16(30, wz).i16(32, oz).f32(36, scale);
}

TEST(QuantMatmul, WorkedExampleRoundsToEvenWhateverTheCallersMode) {
  // Sums 4, 1, 13, 13; plus bias 14, 0, 23, 12; times 0.5 then + 3.
  RoundingMode upward(FE_UPWARD);
  Areas a = matmulAreas();
  a.run(Op::MATMULQ8, matmulQ8(2, 3, 2, 1, 0, 3, 0.5f));
  // The third value shows the order of steps: 23 * 0.5 = 11.5 rounds to 12, and + 3 gives 15.
  // Adding the zero point first would round 14.5 to 14.
  EXPECT_EQ(a.get<uint8_t>(100, 4), (Bytes{10, 3, 15, 9}));
  EXPECT_EQ(a.arena[104], 0xEE);
  // The kernel replaces the caller's FE_UPWARD and does not put it back; the guard above does that
  // when the test ends.
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

TEST(QuantMatmul, DepthZeroGivesTheRequantisedBias) {
  Areas a = matmulAreas();
  a.run(Op::MATMULQ8, matmulQ8(2, 0, 2, 1, 0, 3, 0.5f));
  // With no terms to sum only the bias is left: 10 * 0.5 + 3 = 8, while -1 * 0.5 = -0.5 rounds to
  // 0 and gives 3. Both rows come out the same.
  EXPECT_EQ(a.get<uint8_t>(100, 4), (Bytes{8, 3, 8, 3}));
}

TEST(QuantMatmul, NoRowsOrColumnsLeaveTheOutputAlone) {
  // A negative count must behave like 0, neither wrapping to a huge loop nor writing anything.
  const int32_t shapes[][2] = {{0, 2}, {2, 0}, {-1, 2}, {2, -5}};
  for (const auto& s : shapes) {
    Areas a = matmulAreas();
    a.run(Op::MATMULQ8, matmulQ8(s[0], 3, s[1], 1, 0, 3, 0.5f));
    EXPECT_EQ(a.get<uint8_t>(100, 8), Bytes(8, 0xEE)) << s[0] << "x" << s[1];
  }
}

TEST(QuantMatmul, BiasSumIsClampedNotWrapped) {
  // One term of +1 (or -1) pushes the bias past the int32 range.
  struct Case {
    int32_t bias;
    uint8_t input;
    int16_t oz;
    uint8_t expected;
  } const cases[] = {
      {kMax, 2, 0, 215},     // clamped to 2147483647: 2^31 * 1e-7 = 214.7
      {kMin, 0, 255, 40},    // clamped to -2147483647
      {kMin + 1, 1, 255, 40},
  };
  // A wrapped sum would be visible: kMax + 1 would turn into -2^31 and give 0 instead of 215, and
  // kMin - 1 would turn into 2^31 - 1 and give 255 instead of 40. In the third case the input
  // equals its zero point, so the bias passes through alone and gives what the clamped second case
  // gives.
  for (const auto& c : cases) {
    Areas a;
    a.put<uint8_t>(a.arena, 0, {c.input});
    a.put<uint8_t>(a.constants, 0, {1});
    a.put<int32_t>(a.constants, 16, {c.bias});
    a.run(Op::MATMULQ8, matmulQ8(1, 1, 1, 1, 0, c.oz, 1e-7f));
    EXPECT_EQ(a.arena[100], c.expected) << c.bias;
  }
}

TEST(QuantMatmul, TflCompatBiasWrapsAndUsesColumnRequantisation) {
  Areas a;
  a.put<uint8_t>(a.arena, 0, {2, 7});
  a.put<uint8_t>(a.constants, 0, {1, 1, 3, 0});
  a.put<int32_t>(a.constants, 16, {kMax, 4});          // bias
  // Multipliers are fractions of 2^31, so column 0 is scaled by one half and column 1 by just
  // under 1. The shift tables that follow are also read per column.
  a.put<int32_t>(a.constants, 32, {kHalf, kMax});      // multipliers
  a.put<int32_t>(a.constants, 48, {0, 0});             // left shifts
  a.put<int32_t>(a.constants, 64, {30, 1});            // right shifts
  // Three table offsets stand between the output offset and the shape here, so rows, depth and
  // columns start at 28 instead of 16.
  const Params p = Params{}.i32(0, 0).i32(4, 0).i32(8, 16).i32(12, 100).i32(16, 32).i32(20, 48)
                       .i32(24, 64).i32(28, 1).i32(32, 2).i32(36, 2).i16(40, 1).i16(42, 0)
                       .i16(44, 10);
  a.run(Op::MATMULTFLCOMPATQ8, p);
  // Column 0: s = 1 + 6 = 7, INT_MAX + 7 wraps to -2^31 + 6, halved, >> 30: -1; + 10.
  // Column 1: s = 3, + 4 = 7, times ~1, / 2 = 3.5 away from zero: 4; + 10.
  EXPECT_EQ(a.get<uint8_t>(100, 2), (Bytes{9, 14}));
}

TEST(QuantMatmul, PerAxisScalesTwiceAndUsesColumnZeroPoints) {
  Areas a;
  a.put<uint8_t>(a.arena, 0, {61});
  // Both weights are 5, but the column zero points 4 and 6 turn them into +1 and -1. With the
  // input at 61 - 1 = 60, the sums are 60 and -60.
  a.put<uint8_t>(a.constants, 0, {5, 5});
  a.put<int32_t>(a.constants, 16, {0, 0});
  a.put<float>(a.constants, 32, {kF2, kF2});
  a.put<int16_t>(a.constants, 48, {4, 6});
  const Params p = Params{}.i32(0, 0).i32(4, 0).i32(8, 16).i32(12, 100).i32(16, 32).i32(20, 48)
                       .i32(24, 1).i32(28, 1).i32(32, 2).i16(36, 1).i16(38, 100).f32(40, 2.5f);
  a.run(Op::MATMULPERAXISQ8, p);
  // +-60 * 2.5 * kF2 = +-58.5000038 round to +-59 (one folded factor would give 58).
  EXPECT_EQ(a.get<uint8_t>(100, 2), (Bytes{159, 41}));
}

// ---- Depthwise --------------------------------------------------------------

// One position, two taps of three input channels, six output channels (M = 2).
Areas depthwiseAreas() {
  Areas a;
  a.put<uint8_t>(a.arena, 0, {1, 2, 3, 4, 5, 6});
  // The taps of one output channel lie side by side, so the pairs are (1,1), (2,1) up to (6,1).
  // Output channel 3 has weights 4 and 1 and reads input channel 1, giving 2 * 4 + 5 * 1 = 13.
  a.put<uint8_t>(a.constants, 0, {1, 1, 2, 1, 3, 1, 4, 1, 5, 1, 6, 1});
  a.put<int32_t>(a.constants, 16, {0, 0, 0, 0, 0, 0});
  a.put<float>(a.constants, 48, {1, 1, 1, 1, 1, 1});
  a.put<int16_t>(a.constants, 80, {0, 0, 0, 0, 0, 0});
  // Multiplier one half and zero shifts for each channel, used by the TFL-compatible kernel alone.
  // The tables start 32 bytes apart and hold 24 bytes each, so they do not overlap.
  for (int n = 0; n < 6; ++n) {
    a.put<int32_t>(a.constants, 96 + 4 * n, {kHalf});
    a.put<int32_t>(a.constants, 128 + 4 * n, {0});
    a.put<int32_t>(a.constants, 160 + 4 * n, {0});
  }
  return a;
}

TEST(QuantDepthwise, DepthMultiplierSharesInputChannels) {
  // Channels 0,1 read input channel 0; 2,3 channel 1; 4,5 channel 2.
  const Bytes sums{5, 6, 11, 13, 21, 24};
  Areas a = depthwiseAreas();
  // The fields at 32 and 36 get kMin and -7, yet the plain sums are expected, so neither may
  // affect the result.
  a.run(Op::CONVDEPTHWISE2DQ8, Params{}.i32(0, 0).i32(4, 0).i32(8, 16).i32(12, 100).i32(16, 1)
                                   .i32(20, 6).i32(24, 2).i32(28, 6).i32(32, kMin).i32(36, -7)
                                   .f32(48, 1.0f).i32(52, 2));
  EXPECT_EQ(a.get<uint8_t>(100, 6), sums);

  // Starting from fresh areas resets the output to 0xEE, so the sums from the previous kernel
  // cannot pass for this one's.
  a = depthwiseAreas();
  a.run(Op::CONVDEPTHWISE2DPERAXISQ8, Params{}.i32(0, 0).i32(4, 0).i32(8, 16).i32(12, 100)
                                          .i32(16, 48).i32(20, 80).i32(24, 1).i32(28, 6)
                                          .i32(32, 2).i32(36, 6).f32(44, 1.0f).i32(48, 2));
  EXPECT_EQ(a.get<uint8_t>(100, 6), sums);

  // Halved with halves toward positive infinity.
  a = depthwiseAreas();
  a.run(Op::CONVDEPTHWISE2DTFLCOMPATQ8, Params{}.i32(0, 0).i32(4, 0).i32(8, 16).i32(12, 100)
                                            .i32(16, 96).i32(20, 128).i32(24, 160).i32(28, 1)
                                            .i32(32, 6).i32(36, 2).i32(40, 6).i32(52, 2));
  // The sums 5, 13 and 21 halve to 2.5, 6.5 and 10.5 and go up to 3, 7 and 11. Rounding to even
  // would give 2, 6 and 10.
  EXPECT_EQ(a.get<uint8_t>(100, 6), (Bytes{3, 3, 6, 7, 11, 12}));
}

TEST(QuantDepthwise, NoTapsGiveTheBiasAndPositionStrideSkipsGaps) {
  Areas a = depthwiseAreas();
  a.put<int32_t>(a.constants, 16, {7, -3});
  a.run(Op::CONVDEPTHWISE2DQ8, Params{}.i32(0, 0).i32(4, 0).i32(8, 16).i32(12, 100).i32(16, 2)
                                   .i32(20, 3).i32(24, 0).i32(28, 2).i16(44, 5).f32(48, 1.0f)
                                   .i32(52, 1));
  // No weight is read, so each position gets bias plus output zero point: 7 + 5 = 12 and -3 + 5 =
  // 2.
  EXPECT_EQ(a.get<uint8_t>(100, 4), (Bytes{12, 2, 12, 2}));

  // Positions 3 bytes apart, one tap of two channels: rows {1,2} and {4,5}.
  a = depthwiseAreas();
  // The input advances three bytes per position while only two channels are used, so bytes 2 and 5
  // are never part of a sum. The outputs are still packed without gaps.
  a.run(Op::CONVDEPTHWISE2DQ8, Params{}.i32(0, 0).i32(4, 0).i32(8, 16).i32(12, 100).i32(16, 2)
                                   .i32(20, 3).i32(24, 1).i32(28, 2).f32(48, 1.0f).i32(52, 1));
  // Weights of channel 0 and 1 (one tap each): 1 and 1.
  EXPECT_EQ(a.get<uint8_t>(100, 4), (Bytes{1, 2, 4, 5}));
}

TEST(QuantDepthwise, PerAxisScalesTwice) {
  Areas a;
  a.put<uint8_t>(a.arena, 0, {61});
  a.put<uint8_t>(a.constants, 0, {1});
  a.put<float>(a.constants, 48, {kF2});
  a.put<int16_t>(a.constants, 80, {0});
  a.run(Op::CONVDEPTHWISE2DPERAXISQ8, Params{}.i32(0, 0).i32(4, 0).i32(8, 16).i32(12, 100)
                                          .i32(16, 48).i32(20, 80).i32(24, 1).i32(28, 1)
                                          .i32(32, 1).i32(36, 1).i16(40, 1).f32(44, 2.5f)
                                          .i32(48, 1));
  // The input is 61 - 1 = 60, and 60 * 2.5 * kF2 lies just above 58.5, so it rounds to 59.
  // Multiplying the two scales together first would lose that margin.
  EXPECT_EQ(a.arena[100], 59);
}

// ---- Transposed convolution -------------------------------------------------

Params convTranspose(int32_t n, int32_t hin, int32_t win, int32_t cin, int32_t kh, int32_t kw,
                     int32_t hout, int32_t wout, int32_t cout, int32_t sh, int32_t sw,
                     int32_t row_origin, int32_t col_origin, int16_t iz, int16_t wz) {
  // The bias is at 64 in the constants and the output at 100 in the arena, so the weights of a
  // test must fit in the first 64 constant bytes. The two 16-bit zero points end the structure at
  // byte 72.
  return Params{}.i32(0, 0).i32(4, 0).i32(8, 64).i32(12, 100).i32(16, n).i32(20, hin).i32(24, win)
      .i32(28, cin).i32(32, kh).i32(36, kw).i32(40, hout).i32(44, wout).i32(48, cout)
      .i32(52, sh).i32(56, sw).i32(60, row_origin).i32(64, col_origin).i16(68, iz).i16(70, wz);
}

TEST(QuantConvTranspose, ScattersSubtractingTheKernelIndex) {
  Areas a;
  a.put<uint8_t>(a.arena, 0, {1, 2, 3, 4});                  // (ix, ic): {1,2}, {3,4}
  a.put<uint8_t>(a.constants, 0, {1, 2, 3, 4, 5, 6, 7, 8});  // (oc, kw, ic)
  a.put<int32_t>(a.constants, 64, {0, 1000});
  a.run(Op::CONVTRANSPOSEQ8Q32, convTranspose(1, 1, 2, 2, 1, 2, 1, 4, 2, 1, 2, 0, 1, 1, 0));
  // The output column is 1 + 2 * ix - kx. Input pixel 0, less the zero point, is {0, 1}: tap 0
  // lands in column 1 and tap 1 in column 0, where channel 0 gets 0 * 3 + 1 * 4 = 4. Pixel 1 is
  // {2, 3} and fills columns 3 and 2 the same way, so column 2 gets 2 * 3 + 3 * 4 = 18. Channel 1
  // adds its bias of 1000.
  EXPECT_EQ(a.get<int32_t>(100, 8), (std::vector<int32_t>{4, 1008, 2, 1006, 18, 1038, 8, 1028}));
}

TEST(QuantConvTranspose, UnreachedOutputsHoldTheBias) {
  Areas a;
  a.put<uint8_t>(a.arena, 0, {5});
  a.put<uint8_t>(a.constants, 0, {1, 2, 3});
  a.put<int32_t>(a.constants, 64, {100});
  // Kernel rows 1 and 2 would reach output rows -1 and -2.
  a.run(Op::CONVTRANSPOSEQ8Q32, convTranspose(1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 0, 0, 0, 0));
  // Kernel row 0 alone lands inside the output, where it adds 5 * 1 to the bias of 100.
  EXPECT_EQ(a.get<int32_t>(100, 3), (std::vector<int32_t>{105, 100, 100}));

  // No kernel rows: every element is its channel's bias.
  a.put<int32_t>(a.constants, 64, {-7, 9});
  a.run(Op::CONVTRANSPOSEQ8Q32, convTranspose(2, 1, 1, 1, 0, 1, 1, 1, 2, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(a.get<int32_t>(100, 4), (std::vector<int32_t>{-7, 9, -7, 9}));
}

TEST(QuantConvTranspose, NegativeBatchOnlyClearsThePositiveProduct) {
  Areas a;
  a.run(Op::CONVTRANSPOSEQ8Q32, convTranspose(-1, 1, 1, 1, 1, 1, -2, 1, 1, 1, 1, 0, 0, 0, 0));
  // The output size is the product -1 * -2 * 1 * 1 = 2, positive although two extents are
  // negative. Two int32 values are therefore zeroed, and the bytes from 108 on stay as they were.
  EXPECT_EQ(a.get<int32_t>(100, 2), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(a.get<uint8_t>(108, 4), Bytes(4, 0xEE));
}

// ---- Element-wise -----------------------------------------------------------

TEST(QuantElementwise, WrappingSums) {
  Areas a;
  a.put<int32_t>(a.arena, 0, {kMax, -5, kMin});
  a.put<int32_t>(a.arena, 16, {1, 3, -1});
  a.run(Op::SUMQ32, Params{}.i32(0, 0).i32(4, 16).i32(8, 32).i32(12, 3));
  // Each sum wraps in 32 bits: kMax + 1 becomes kMin and kMin - 1 becomes kMax. The fourth element
  // is the untouched fill.
  EXPECT_EQ(a.get<int32_t>(32, 4), (std::vector<int32_t>{kMin, -2, kMax, int32_t(0xEEEEEEEE)}));

  // SUMKQ8 in place.
  a.put<uint8_t>(a.arena, 64, {250, 1, 245});
  a.run(Op::SUMKQ8, Params{}.i32(0, 64).i32(4, 64).i32(8, 2).u8(12, 10));
  // 250 + 10 wraps to 4 instead of saturating. The count is 2, so the third byte stays 245.
  EXPECT_EQ(a.get<uint8_t>(64, 3), (Bytes{4, 11, 245}));
}

TEST(QuantElementwise, ClampTestsTheLowerBoundFirst) {
  struct Case {
    uint8_t lo, hi;
    Bytes expected;
  } const cases[] = {{10, 200, {10, 100, 200, 10}}, {200, 10, {200, 200, 10, 200}}};
  for (const auto& c : cases) {
    Areas a;
    a.put<uint8_t>(a.arena, 0, {5, 100, 250, 10});
    a.run(Op::CLAMPQ8, Params{}.i32(0, 0).i32(4, 16).i32(8, 4).u8(12, c.lo).u8(13, c.hi));
    // The order matters only when the bounds are crossed. With 200..10, the inputs 5, 100 and 10
    // are below 200 and become 200, while 250 passes the lower test and is cut to 10. Taking the
    // maximum and then the minimum would give 10 for all four.
    EXPECT_EQ(a.get<uint8_t>(16, 4), c.expected) << int(c.lo) << ".." << int(c.hi);
  }
}

TEST(QuantElementwise, ArgMaxKeepsTheFirstOfTies) {
  struct Case {
    int32_t rows, length;
    Bytes input;
    std::vector<int64_t> expected;
  } const cases[] = {
      {1, 4, {3, 9, 9, 1}, {1}},
      {2, 3, {7, 7, 7, 0, 1, 255}, {0, 2}},
      {2, 1, {9, 8}, {0, 0}},
      {2, 0, {}, {0, 0}},
  };
  for (const auto& c : cases) {
    Areas a;
    std::copy(c.input.begin(), c.input.end(), a.arena.begin());
    a.run(Op::ARGMAXU8I64, Params{}.i32(0, 0).i32(4, 64).i32(8, c.rows).i32(12, c.length));
    // Bytes compare as unsigned, so 255 wins its row; as a signed byte it would be -1 and index 1
    // would win. A row of length 0 still gets an index, 0.
    EXPECT_EQ(a.get<int64_t>(64, c.rows), c.expected) << c.rows << "x" << c.length;
    EXPECT_EQ(a.arena[64 + 8 * c.rows], 0xEE);
  }
}

TEST(QuantElementwise, SumQ8WeightsRequantisesAndSaturates) {
  struct Case {
    int16_t za, zb, zo;
    int32_t ma, mb;
    float scale;
    uint8_t a, b, expected;
  } const cases[] = {
      {0, 0, 0, 1, 1, 0.5f, 3, 2, 2},             // 2.5 to even
      {0, 0, 0, 1, 1, 0.5f, 5, 2, 4},             // 3.5 to even
      {0, 0, 0, 1, 1, 1.0f, 255, 255, 255},       // 510 saturates
      {128, 128, 128, 1, -1, 1.0f, 100, 140, 88}, // 128 + (-28 - 12)
      {0, 0, 10, kMax, kMax, 1.0f, 1, 1, 8},      // the weighted sum wraps to -2
  };
  // SUMQ8 leaves round-to-nearest set, so the first case alone starts in FE_UPWARD. Its 2.5 would
  // become 3 if the caller's mode were used.
  RoundingMode upward(FE_UPWARD);
  for (const auto& c : cases) {
    Areas a;
    a.put<uint8_t>(a.arena, 0, {c.a});
    a.put<uint8_t>(a.arena, 8, {c.b});
    a.run(Op::SUMQ8, Params{}.i32(0, 0).i32(4, 8).i32(8, 16).i16(12, c.za).i16(14, c.zb)
                         .i16(16, c.zo).i32(20, c.ma).i32(24, c.mb).f32(28, c.scale).i32(32, 1));
    EXPECT_EQ(a.arena[16], c.expected) << int(c.a) << " + " << int(c.b);
    EXPECT_EQ(a.arena[17], 0xEE);
  }
}

TEST(QuantElementwise, StridedSumRestartsTheVectorEveryPass) {
  Areas a;
  a.put<uint8_t>(a.arena, 0, {1, 2, 3, 4, 5, 6});
  a.put<uint8_t>(a.constants, 0, {0, 10, 0, 20, 0, 30});
  // Six inputs are taken in two passes of three. The vector starts at constant 1 with stride 2, so
  // both passes read 10, 20 and 30. The outputs of a pass start four bytes apart, which leaves a
  // gap byte after each three.
  a.run(Op::STRIDEDSUMVQ8, Params{}.i32(0, 0).i32(4, 0).i32(8, 32).i32(12, 6).i32(16, 3)
                               .i32(20, 3).i32(24, 2).i32(28, 1).i32(32, 4).i32(44, 1).i32(48, 1)
                               .f32(52, 1.0f));
  EXPECT_EQ(a.get<uint8_t>(32, 8), (Bytes{11, 22, 33, 0xEE, 14, 25, 36, 0xEE}));
}

TEST(QuantElementwise, StridedSumPassesReadWhatEarlierPassesWrote) {
  // Contiguous V; each pass writes the run the next pass reads.
  Areas a;
  for (int j = 0; j < 16; ++j) a.arena[j] = uint8_t(j);
  for (int j = 0; j < 16; ++j) a.constants[4 + j] = 1;
  a.run(Op::STRIDEDSUMVQ8, Params{}.i32(0, 0).i32(4, 0).i32(8, 16).i32(12, 48).i32(16, 16)
                               .i32(20, 16).i32(24, 1).i32(28, 4).i32(32, 16).i32(44, 1).i32(48, 1)
                               .f32(52, 1.0f));
  // Pass 1 reads bytes 0 to 15 and writes 16 to 31, which pass 2 then reads, so each pass adds one
  // more: byte 0 leads to 1, 2 and 3 at 16, 32 and 48. Running passes out of order or loading
  // later input early would pick up the 0xEE fill.
  for (int pass = 1; pass <= 3; ++pass)
    for (int j = 0; j < 16; ++j) EXPECT_EQ(a.arena[16 * pass + j], j + pass) << pass << "," << j;
  EXPECT_EQ(a.arena[64], 0xEE);
}

TEST(QuantElementwise, FloatKernelsLeaveRoundToNearestOthersKeepTheMode) {
  struct Case {
    Op op;
    bool sets;
  } const cases[] = {
      {Op::MATMULQ8, true},          {Op::MATMULPERAXISQ8, true},
      {Op::CONVDEPTHWISE2DQ8, true}, {Op::CONVDEPTHWISE2DPERAXISQ8, true},
      {Op::QUANTIZEQ32, true},       {Op::SUMQ8, true},
      {Op::STRIDEDSUMVQ8, true},     {Op::MATMULTFLCOMPATQ8, false},
      {Op::CONVDEPTHWISE2DTFLCOMPATQ8, false}, {Op::QUANTIZEF32, false},
      {Op::STRIDEDQUANTIZEF32, false},         {Op::STRIDEDQUANTIZEQ32, false},
      {Op::DEQUANTIZEQ8, false},               {Op::STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, false},
  };
  for (const auto& c : cases) {
    // A mode other than round-to-nearest is needed to tell a kernel that sets the mode from one
    // that keeps it. The guard is made anew for each case because the previous kernel may have
    // changed the mode.
    RoundingMode towardZero(FE_TOWARDZERO);
    Areas a;
    // The mode is set even when there is no element to convert, so callers see the same state for
    // any count.
    a.run(c.op, Params{});  // all counts 0: nothing to compute
    EXPECT_EQ(std::fegetround(), c.sets ? FE_TONEAREST : FE_TOWARDZERO)
        << ZQM4R::EnumNameOp(c.op);
  }
}

// ---- Quantize and dequantize ------------------------------------------------

Params convert(int32_t count, int16_t z, float s) {
  // Input at 0 and output at 64, so up to 16 four-byte inputs fit before the output begins.
  return Params{}.i32(0, 0).i32(4, 64).i32(8, count).i16(12, z).f32(16, s);
}

TEST(QuantConvert, Dequantize) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Areas a;
  a.put<uint8_t>(a.arena, 0, {0, 255});
  a.run(Op::DEQUANTIZEQ8, convert(2, 128, 0.5f));
  EXPECT_EQ(a.get<float>(64, 2), (std::vector<float>{-64.0f, 63.5f}));

  struct Case {
    uint8_t q;
    int16_t z;
    float s;
    int32_t expected;
  } const cases[] = {{3, 0, 0.75f, 2}, {0, 3, 0.75f, -2}, {255, 0, 1e30f, kMax},
                     {0, 1, 1e30f, kMin}, {1, 0, nan, 0}};
  for (const auto& c : cases) {
    a.put<uint8_t>(a.arena, 0, {c.q});
    // The result is an int32: 3 * 0.75 = 2.25 gives 2, products beyond the range stop at kMax or
    // kMin, and NaN gives 0.
    a.run(Op::DEQUANTIZEQ32, convert(1, c.z, c.s));
    EXPECT_EQ(a.get<int32_t>(64, 1)[0], c.expected) << int(c.q) << " " << c.s;
  }
}

TEST(QuantConvert, QuantizeF32RoundsInTheThreadsMode) {
  struct Case {
    int mode;
    float x;
    int16_t z;
    uint8_t expected;
  } const cases[] = {
      {FE_TONEAREST, 2.5f, 0, 2},  {FE_TONEAREST, 3.5f, 0, 4}, {FE_TONEAREST, -1.0f, 0, 0},
      {FE_TONEAREST, 300.0f, 0, 255}, {FE_UPWARD, 2.1f, 0, 3}, {FE_DOWNWARD, 2.9f, 1, 3},
      // Saturated conversions keep their end when the zero point is added.
      {FE_TONEAREST, 1e30f, 10, 255}, {FE_TONEAREST, -1e30f, -10, 0},
      {FE_TONEAREST, std::numeric_limits<float>::quiet_NaN(), 7, 7},
  };
  for (const auto& c : cases) {
    RoundingMode mode(c.mode);
    Areas a;
    a.put<float>(a.arena, 0, {c.x});
    a.run(Op::QUANTIZEF32, convert(1, c.z, 1.0f));
    // For 1e30 the conversion stops at the int32 maximum, and adding 10 must not wrap it negative,
    // which would give 0 instead of 255. NaN converts to 0, so the zero point 7 remains.
    EXPECT_EQ(a.arena[64], c.expected) << c.x;
    EXPECT_EQ(std::fegetround(), c.mode);
  }
}

TEST(QuantConvert, QuantizeQ32SetsRoundToNearest) {
  RoundingMode upward(FE_UPWARD);
  Areas a;
  a.put<int32_t>(a.arena, 0, {5, 7});
  a.run(Op::QUANTIZEQ32, convert(2, 10, 0.5f));
  // 2.5 rounds to 2 and 3.5 to 4, then 10 is added. Under the caller's FE_UPWARD the first value
  // would be 13.
  EXPECT_EQ(a.get<uint8_t>(64, 3), (Bytes{12, 14, 0xEE}));
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

Params strided(int32_t channels, int32_t stride, int32_t per_channel) {
  // The int16 zero points start at constant 0 and the float scales at 16, one entry per channel,
  // so at most eight channels fit before the tables meet.
  return Params{}.i32(0, 0).i32(4, 64).i32(8, 0).i32(12, 16).i32(16, channels).i32(20, stride)
      .i32(24, per_channel);
}

TEST(QuantConvert, StridedUsesEachChannelsParameters) {
  Areas a;
  // Channels are interleaved: channel 0 takes elements 0, 2 and 4 with zero point 1 and scale 0.5,
  // channel 1 takes 1, 3 and 5 with -2 and 2. For example (3 - 1) * 0.5 = 1 and (3 + 2) * 2 = 10.
  a.put<int16_t>(a.constants, 0, {1, -2});
  a.put<float>(a.constants, 16, {0.5f, 2.0f});
  a.put<int32_t>(a.arena, 0, {3, 3, 5, 5, kMin, 7});
  a.run(Op::STRIDEDDEQUANTIZEQ32, strided(2, 2, 3));
  // x - z wraps: INT_MIN - 1 is INT_MAX.
  EXPECT_EQ(a.get<float>(64, 6), (std::vector<float>{1.0f, 10.0f, 2.0f, 14.0f, 1073741824.0f, 18.0f}));

  a.put<uint8_t>(a.arena, 0, {3, 3, 5});
  a.run(Op::STRIDEDDEQUANTIZEQ8, strided(2, 2, 2));
  EXPECT_EQ(a.get<float>(64, 3), (std::vector<float>{1.0f, 10.0f, 2.0f}));
}

TEST(QuantConvert, StridedQuantizeAddsTheZeroPointAfterRounding) {
  RoundingMode nearest(FE_TONEAREST);
  Areas a;
  a.put<int16_t>(a.constants, 0, {1, 100});
  a.put<float>(a.constants, 16, {0.5f, 1.0f});
  a.put<int32_t>(a.arena, 0, {5, 3, 7, 200});
  a.run(Op::STRIDEDQUANTIZEQ32, strided(2, 2, 2));
  // 2.5 rounds to 2, then + 1 (rounding 3.5 would give 4); 3.5 rounds to 4, + 1.
  EXPECT_EQ(a.get<uint8_t>(64, 5), (Bytes{3, 103, 5, 255, 0xEE}));

  // Sets the mode directly; the guard at the top still restores the one the test started with.
  std::fesetround(FE_UPWARD);
  a.put<float>(a.arena, 0, {2.1f, 0.0f, 2.1f});
  a.run(Op::STRIDEDQUANTIZEF32, strided(1, 2, 2));
  // One channel with stride 2 touches elements 0 and 2: 2.1 * 0.5 = 1.05 rounds up to 2, and + 1
  // gives 3. The 103 between them is left over from the run before.
  EXPECT_EQ(a.get<uint8_t>(64, 3), (Bytes{3, 103, 3}));
}

TEST(QuantConvert, RoundDivideClamp) {
  Areas a;
  // Inputs and divisors both advance four elements per step and three are used, so elements 3 and
  // 7 are skipped. The bound of 10 admits the starts 0, 4 and 8, hence three steps.
  a.put<int32_t>(a.arena, 0, {10, -10, 9, 9, 9, kMax, 0, 0, 9, 1, 1, 1});
  a.put<int32_t>(a.constants, 0, {4, 4, 4, 0, 0, kMax, 0, 0, 4, 4, 4, 4});
  const Params p = Params{}.i32(0, 0).i32(4, 0).i32(8, 100).i32(12, 10).i32(16, 3).i32(20, 4)
                       .i32(24, 1).i32(28, 4).i32(32, 4).i16(36, 0).i32(40, kMax);
  a.run(Op::STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32, p);
  // Step 0: 10/4 = 2.5 -> 3, -10/4 -> -3 -> 0, 9/4 -> 2. Step 1: 9/0 -> 0,
  // (2^31 - 2)/(2^31 - 1) -> 1 (no wrap in x + d/2), 0/0 -> 0. Step 2: 9, 1, 1 by 4.
  EXPECT_EQ(a.get<uint8_t>(100, 12),
            (Bytes{3, 0, 2, 0xEE, 0, 1, 0, 0xEE, 2, 0, 0, 0xEE}));
}

// ---- Footprints -------------------------------------------------------------

TEST(QuantFootprint, RefusesWhatWouldLeaveItsAreasOrNeverEnd) {
  // Each case names one kernel's parameters and the area sizes offered. Several sizes are the
  // exact end of the data, paired with a case one byte short, so an off-by-one in either direction
  // is caught.
  struct Case {
    const char* what;
    Op op;
    // Fields not set are 0, so a case that omits the step at offset 20 has stride 0 and its loop
    // would not advance.
    Params params;
    // Sizes in bytes. The matmul output ends at 100 + 2 * 2 = 104 and its bias at 16 + 2 * 4 = 24,
    // so 103 or 23 is too small. The transposed convolution writes eight int32 values from 100,
    // ending at 132. With input offset 2 and stride -1, the fourth element would be at -1, which
    // is also reported as reading past the area.
    uint64_t arena, constants;
    std::string problem;
  } const cases[] = {
      {"matmul fits", Op::MATMULQ8, matmulQ8(2, 3, 2, 0, 0, 0, 1.0f), 104, 24, ""},
      {"matmul output", Op::MATMULQ8, matmulQ8(2, 3, 2, 0, 0, 0, 1.0f), 103, 24,
       "writes past the activation area"},
      {"matmul bias", Op::MATMULQ8, matmulQ8(2, 3, 2, 0, 0, 0, 1.0f), 104, 23,
       "reads past the constants"},
      {"matmul no rows", Op::MATMULQ8, matmulQ8(0, 3, 2, 0, 0, 0, 1.0f), 0, 0, ""},
      {"depthwise multiplier 0", Op::CONVDEPTHWISE2DQ8,
       Params{}.i32(16, 1).i32(20, 6).i32(24, 2).i32(28, 6).i32(52, 0), 512, 512,
       "divides by zero"},
      {"depthwise taps", Op::CONVDEPTHWISE2DQ8,
       Params{}.i32(12, 100).i32(16, 2).i32(20, 6).i32(24, 2).i32(28, 6).i32(52, 2), 11, 512,
       "reads past the activation area"},
      {"strided sum stride 0", Op::STRIDEDSUMVQ8, Params{}.i32(12, 6).i32(16, 3), 512, 512,
       "would never end"},
      {"strided sum fits", Op::STRIDEDSUMVQ8,
       Params{}.i32(8, 32).i32(12, 6).i32(16, 3).i32(20, 3).i32(24, 2).i32(28, 1).i32(32, 4), 39,
       6, ""},
      {"strided sum vector", Op::STRIDEDSUMVQ8,
       Params{}.i32(8, 32).i32(12, 6).i32(16, 3).i32(20, 3).i32(24, 2).i32(28, 1).i32(32, 4), 39,
       5, "reads past the constants"},
      {"round divide stride 0", Op::STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32,
       Params{}.i32(12, 10).i32(16, 3), 512, 512, "would never end"},
      {"round divide fits", Op::STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32,
       Params{}.i32(8, 100).i32(12, 10).i32(16, 3).i32(20, 4).i32(24, 1).i32(28, 4).i32(32, 4),
       111, 48, ""},
      {"argmax negative length", Op::ARGMAXU8I64, Params{}.i32(8, 1).i32(12, -1), 512, 512,
       "has a negative row length"},
      {"conv transpose fits", Op::CONVTRANSPOSEQ8Q32,
       convTranspose(1, 1, 2, 2, 1, 2, 1, 4, 2, 1, 2, 0, 1, 1, 0), 132, 72, ""},
      {"conv transpose output", Op::CONVTRANSPOSEQ8Q32,
       convTranspose(1, 1, 2, 2, 1, 2, 1, 4, 2, 1, 2, 0, 1, 1, 0), 131, 72,
       "writes past the activation area"},
      // A 5x1 input with row stride 2^30: input row 4 reaches output row
      // 1 + 2^32, which 32-bit arithmetic would wrap onto row 1.
      {"conv transpose tap rows beyond 32 bits", Op::CONVTRANSPOSEQ8Q32,
       convTranspose(1, 5, 1, 1, 2, 2, 4, 4, 2, 1 << 30, 2, 1, 1, 0, 0), 228, 72,
       "has extents that overflow"},
      {"conv transpose tap columns beyond 32 bits", Op::CONVTRANSPOSEQ8Q32,
       convTranspose(1, 1, 5, 1, 2, 2, 4, 4, 2, 2, 1 << 30, 1, 1, 0, 0), 228, 72,
       "has extents that overflow"},
      {"conv transpose far origins within 32 bits", Op::CONVTRANSPOSEQ8Q32,
       convTranspose(1, 5, 1, 1, 2, 2, 4, 4, 2, -1000, 2, INT32_MAX, INT32_MIN + 1, 0, 0), 228,
       72, ""},
      {"strided negative stride", Op::STRIDEDDEQUANTIZEQ8,
       Params{}.i32(0, 2).i32(4, 64).i32(16, 1).i32(20, -1).i32(24, 4), 512, 512,
       "reads past the activation area"},
      {"strided fits", Op::STRIDEDDEQUANTIZEQ8,
       Params{}.i32(0, 3).i32(4, 64).i32(12, 8).i32(16, 1).i32(20, -1).i32(24, 4), 80, 12, ""},
      {"quantize input", Op::QUANTIZEF32, convert(4, 0, 1.0f).i32(0, 70), 85, 0,
       "reads past the activation area"},
  };
  // The kernels themselves are not run, so shapes with huge strides or far origins cost nothing
  // and need no buffers. The far-origin case touches both int32 limits without crossing them: the
  // rows start at INT32_MAX and go down, and kernel column 1 reaches INT32_MIN.
  for (const auto& c : cases)
    EXPECT_EQ(kalvex::checkFootprint(static_cast<unsigned long>(c.op), c.params.bytes, c.arena,
                                     c.constants),
              c.problem)
        << c.what;
}

}  // namespace
