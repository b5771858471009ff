// Float matrix product, depthwise and transposed convolution: defined results
// through the operation table, fast paths against the scalar reference bit for
// bit, and the load-time footprints.
#include <climits>

#include "float_test_support.h"
#include "host_kernels/float/Reference.h"
#include "isa_choices.h"

namespace {

using namespace floattest;
using kalvex::cpu::Family;
using ZQM4R::Op;

// ------------------------------------------------------------------ MATMULF32

struct MatMulCase {
  const char* name;
  int32_t m, k, n;
  Floats a, w, bias, expected;
};

TEST(MatMulF32, DefinedResults) {
  const float tiny = std::ldexp(1.0f, -23);
  const MatMulCase cases[] = {
      {"worked example", 2, 3, 2, {1, 2, 3, 4, 5, 6}, {1, 0, 0, 0, 1, 1}, {0.5f, -1}, {1.5f, 4, 4.5f, 10}},
      {"depth 0 writes the bias into every row", 3, 0, 2, {}, {}, {7, -0.0f}, {7, -0.0f, 7, -0.0f, 7, -0.0f}},
      // (1 + 2^-23)(1 - 2^-23) - 1 = -2^-46 only when the product is not rounded.
      {"products fused with the accumulation", 1, 1, 1, {1 + tiny}, {1 - tiny}, {-1}, {-std::ldexp(1.0f, -46)}},
      {"bias first, then k ascending", 1, 2, 1, {1e30f, 1}, {1, 1}, {-1e30f}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Floats arena(c.a.size() + c.expected.size() + 2, kUntouched);
    std::copy(c.a.begin(), c.a.end(), arena.begin());
    Floats constants = c.w;
    constants.insert(constants.end(), c.bias.begin(), c.bias.end());
    const int32_t out = static_cast<int32_t>(c.a.size());
    run(Op::MATMULF32, arena, constants,
        ZQM4R::MATMULF32(0, 0, at(static_cast<int32_t>(c.w.size())), at(out), c.m, c.k, c.n));
    Floats got(arena.begin() + out, arena.begin() + out + static_cast<long>(c.expected.size()));
    EXPECT_TRUE(sameBits(c.expected, got));
    EXPECT_EQ(arena[arena.size() - 1], kUntouched);
  }
}

TEST(MatMulF32, NoRowsOrColumnsWritesNothing) {
  for (auto [m, n] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {4, -3}}) {
    Floats arena(64, kUntouched);
    Floats constants(64, 1.0f);
    run(Op::MATMULF32, arena, constants, ZQM4R::MATMULF32(0, 0, 0, at(16), m, 2, n));
    EXPECT_TRUE(sameBits(Floats(64, kUntouched), arena)) << m << " x " << n;
  }
}

// Runs the kernel and the reference on copies of one arena.
void expectMatMulLikeReference(int32_t m, int32_t k, int32_t n, int32_t a_at, int32_t out_at,
                               Floats arena, const Floats& constants) {
  const int32_t w_at = 0, bias_at = n * std::max(k, 0);
  Floats expected = arena;
  kalvex::ref::matmulF32(reinterpret_cast<const float*>(bytes(expected) + at(a_at)),
                         constants.data() + w_at, constants.data() + bias_at,
                         reinterpret_cast<float*>(bytes(expected) + at(out_at)), m, k, n);
  run(Op::MATMULF32, arena, constants,
      ZQM4R::MATMULF32(at(a_at), at(w_at), at(bias_at), at(out_at), m, k, n));
  EXPECT_TRUE(sameBits(expected, arena)) << m << "x" << k << "x" << n;
}

struct Shape {
  int32_t m, k, n;
};

TEST(MatMulF32, FastPathMatchesReferenceOnShapes) {
  // Row tails 1..5 of a 6-row tile; column tails of 16- and 64-column panels,
  // narrow last panels and several panels per call; k across several k blocks
  // and tails of the 8- and 16-wide packing; n across several packed blocks.
  const Shape shapes[] = {{1, 1, 1},    {1, 7, 17},   {2, 9, 15},    {3, 64, 33},   {4, 65, 48},
                          {5, 129, 31}, {6, 128, 16}, {7, 257, 65},  {13, 300, 129}, {1, 1024, 200},
                          {12, 31, 7},  {19, 8, 64},  {6, 2, 200},   {37, 600, 83},  {6, 129, 64},
                          {2, 130, 70}, {3, 20, 5},   {12, 64, 48},  {7, 300, 130},  {5, 40, 113},
                          // One row: groups of 32, 16 and 8 columns and single ones,
                          // k in steps of 16 and 8 and single ones, rows 4 KiB apart.
                          {1, 37, 45},  {1, 24, 33},  {1, 8, 8},     {1, 16, 96},    {1, 15, 16},
                          {1, 16, 16},  {1, 17, 50},  {1, 33, 16},   {1, 1024, 33},  {1, 2, 31}};
  isatest::forEachVectorPath(Family::Float, [&] {
    std::mt19937 rng(1);
    for (const auto& s : shapes) {
      const int32_t a_at = 3;  // deliberately not vector aligned
      const int32_t out_at = a_at + s.m * s.k + 5;
      Floats arena = randomFloats(size_t(out_at + s.m * s.n + 7), rng, 0);
      Floats constants = randomFloats(size_t(s.n * s.k + s.n), rng, 0);
      expectMatMulLikeReference(s.m, s.k, s.n, a_at, out_at, arena, constants);
    }
  });
}

TEST(MatMulF32, FastPathMatchesReferenceOnSpecialValues) {
  isatest::forEachVectorPath(Family::Float, [] {
    std::mt19937 rng(2);
    for (int round = 0; round < 40; ++round) {
      std::uniform_int_distribution<int32_t> dm(1, 14), dk(0, 24), dn(1, 40);
      const int32_t m = dm(rng), k = dk(rng), n = dn(rng);
      const int32_t out_at = m * k + 1;
      // Special values on short rows, so that not every result is NaN.
      Floats arena = randomFloats(size_t(out_at + m * n), rng, 4);
      Floats constants = randomFloats(size_t(n * k + n), rng, 4);
      expectMatMulLikeReference(m, k, n, 0, out_at, arena, constants);
    }
  });
}

TEST(MatMulF32, FastPathMatchesReferenceOnDenormals) {
  std::mt19937 rng(3);
  // Products around 1e-40 and sums of them: denormal inputs, products and results.
  Floats arena = randomFloats(size_t(9 * 70 + 9 * 40), rng, 0, 1e-20f);
  Floats constants = randomFloats(size_t(40 * 70 + 40), rng, 0, 1e-20f);
  for (size_t i = 40 * 70; i < constants.size(); ++i) constants[i] *= 1e-19f;
  isatest::forEachVectorPath(Family::Float, [&] {
    expectMatMulLikeReference(9, 70, 40, 0, 9 * 70, arena, constants);
    expectMatMulLikeReference(1, 70, 40, 0, 9 * 70, arena, constants);
  });
}

TEST(MatMulF32, OverlappingOutputGivesTheReferenceOrder) {
  std::mt19937 rng(4);
  // The output starts inside A (later rows of A read earlier results), exactly
  // on A, and just before A.
  isatest::forEachVectorPath(Family::Float, [&] {
    for (auto [a_at, out_at] : {std::pair{0, 40}, {0, 0}, {12, 10}}) {
      Floats arena = randomFloats(400, rng, 0);
      Floats constants = randomFloats(size_t(9 * 8 + 9), rng, 0);
      expectMatMulLikeReference(20, 8, 9, a_at, out_at, arena, constants);
    }
  });
}

struct FootprintCase {
  const char* name;
  ZQM4R::MATMULF32 p;
  std::string problem;
};

TEST(MatMulF32, Footprint) {
  // Arena 1000 bytes, constants 500 bytes; a 4x5 by 5x6 product needs 80 + 96 and 120 + 24.
  const FootprintCase cases[] = {
      {"fits", ZQM4R::MATMULF32(0, 0, 476, 904, 4, 5, 6), ""},
      {"output past the end", ZQM4R::MATMULF32(0, 0, 476, 905, 4, 5, 6), "writes past the activation area"},
      {"input past the end", ZQM4R::MATMULF32(921, 0, 476, 0, 4, 5, 6), "reads past the activation area"},
      {"negative offset", ZQM4R::MATMULF32(-4, 0, 476, 200, 4, 5, 6), "reads past the activation area"},
      {"weights past the end", ZQM4R::MATMULF32(0, 400, 476, 200, 4, 5, 6), "reads past the constants"},
      {"bias past the end", ZQM4R::MATMULF32(0, 0, 477, 200, 4, 5, 6), "reads past the constants"},
      {"depth 0 reads neither input nor weights", ZQM4R::MATMULF32(5000, 5000, 0, 0, 4, 0, 6), ""},
      {"no rows touches nothing", ZQM4R::MATMULF32(5000, 5000, 5000, 5000, 0, 5, 6), ""},
      {"extents beyond 64 bits", ZQM4R::MATMULF32(0, 0, 0, 0, INT_MAX, INT_MAX, INT_MAX), "has extents that overflow"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(footprintOf(Op::MATMULF32, c.p, 1000, 500), c.problem) << c.name;
}

// --------------------------------------------------------- CONVDEPTHWISE2DF32

TEST(ConvDepthwiseF32, DepthMultiplierSelectsTheInputChannel) {
  // 1 position, 2 taps of Cin = 2 elements, channels 4, multiplier 2.
  Floats arena = {1, 10, 100, 1000, kUntouched, kUntouched, kUntouched, kUntouched};
  // Weights: channel c, tap t = c * 2 + t; then the bias.
  Floats constants = {1, 2, 3, 4, 5, 6, 7, 8, 0.5f, 0.25f, 0, -1};
  run(Op::CONVDEPTHWISE2DF32, arena, constants,
      ZQM4R::CONVDEPTHWISE2DF32(0, 0, at(8), at(4), 1, 4, 2, 4, 2));
  // Channels 0, 1 read input channel 0 (1, 100); channels 2, 3 input channel 1 (10, 1000).
  EXPECT_TRUE(sameBits({1 * 1 + 100 * 2 + 0.5f, 1 * 3 + 100 * 4 + 0.25f, 10 * 5 + 1000 * 6,
                        10 * 7 + 1000 * 8 - 1},
                       Floats(arena.begin() + 4, arena.end())));
}

TEST(ConvDepthwiseF32, TapsAreFusedAndPositionsStrided) {
  const float tiny = std::ldexp(1.0f, -23);
  // Two positions 3 elements apart, one tap, one channel.
  Floats arena = {1 + tiny, 0, 0, 2, kUntouched, kUntouched};
  Floats constants = {1 - tiny, -1};
  run(Op::CONVDEPTHWISE2DF32, arena, constants,
      ZQM4R::CONVDEPTHWISE2DF32(0, 0, at(1), at(4), 2, 3, 1, 1, 1));
  EXPECT_TRUE(sameBits({-std::ldexp(1.0f, -46), std::fma(2.0f, 1 - tiny, -1.0f)},
                       Floats(arena.begin() + 4, arena.end())));
}

TEST(ConvDepthwiseF32, MatchesReferenceOnRandomShapes) {
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    std::uniform_int_distribution<int32_t> dp(1, 9), dt(0, 11), dc(1, 21), dm(1, 3);
    // Mostly multiplier 1 (the vector path), wide enough for whole vectors and tails.
    const int32_t M = round % 3 == 0 ? dm(rng) : 1;
    const int32_t P = dp(rng), T = dt(rng), cin = dc(rng), C = cin * M;
    const int32_t S = T * cin + (round % 3);
    const int32_t out_at = P * S + T * cin + 3;
    Floats arena = randomFloats(size_t(out_at + P * C), rng, 3);
    Floats constants = randomFloats(size_t(C * T + C), rng, 3);
    Floats expected = arena;
    kalvex::ref::convDepthwiseF32(expected.data(), constants.data(), constants.data() + C * T,
                                  expected.data() + out_at, P, S, T, C, M);
    run(Op::CONVDEPTHWISE2DF32, arena, constants,
        ZQM4R::CONVDEPTHWISE2DF32(0, 0, at(C * T), at(out_at), P, S, T, C, M));
    EXPECT_TRUE(sameBits(expected, arena)) << P << " " << T << " " << C << " " << M;
  }
}

TEST(ConvDepthwiseF32, OverlappingOutputGivesTheReferenceOrder) {
  std::mt19937 rng(11);
  // 4 positions of 3 taps of 16 channels; the output starts inside the input.
  for (int32_t out_at : {16, 48, 0}) {
    Floats arena = randomFloats(4 * 48 + 64, rng, 0);
    const Floats constants = randomFloats(16 * 3 + 16, rng, 0);
    Floats expected = arena;
    kalvex::ref::convDepthwiseF32(expected.data(), constants.data(), constants.data() + 48,
                                  expected.data() + out_at, 4, 48, 3, 16, 1);
    run(Op::CONVDEPTHWISE2DF32, arena, constants,
        ZQM4R::CONVDEPTHWISE2DF32(0, 0, at(48), at(out_at), 4, 48, 3, 16, 1));
    EXPECT_TRUE(sameBits(expected, arena)) << out_at;
  }
}

TEST(ConvDepthwiseF32, Footprint) {
  using P = ZQM4R::CONVDEPTHWISE2DF32;
  struct Case {
    const char* name;
    P p;
    std::string problem;
  } cases[] = {
      // 3 positions, stride 8, 2 taps of 4 input channels, 8 channels: input
      // elements up to 2 * 8 + 1 * 4 + 3 = 23, output 24 elements at byte 200.
      {"fits", P(0, 0, 64, 200, 3, 8, 2, 8, 2), ""},
      {"input ends at the arena end", P(1000 - 96, 0, 64, 200, 3, 8, 2, 8, 2), ""},
      {"input past the end", P(1000 - 95, 0, 64, 200, 3, 8, 2, 8, 2), "reads past the activation area"},
      {"output past the end", P(0, 0, 64, 1000 - 95, 3, 8, 2, 8, 2), "writes past the activation area"},
      {"weights past the end", P(0, 40, 64, 200, 3, 8, 2, 8, 2), "reads past the constants"},
      {"depth multiplier 0", P(0, 0, 64, 200, 3, 8, 2, 8, 0), "divides by zero"},
      {"depth multiplier 0 without positions", P(0, 0, 64, 200, 0, 8, 2, 8, 0), ""},
      {"negative multiplier reads below the input", P(0, 0, 64, 200, 1, 8, 1, 8, -1), "reads past the activation area"},
  };
  for (const auto& c : cases) EXPECT_EQ(footprintOf(Op::CONVDEPTHWISE2DF32, c.p, 1000, 96), c.problem) << c.name;
}

// ----------------------------------------------------------- CONVTRANSPOSEF32

using CT = ZQM4R::CONVTRANSPOSEF32;
// Fields after the four offsets: batch, Hi, Wi, Ci, KH, KW, Ho, Wo, Co, SH, SW, Y0, X0.

TEST(ConvTransposeF32, StrideTwoSpreadsEachInputOverABlock) {
  Floats arena(4 + 16, kUntouched);
  arena[0] = 1, arena[1] = 2, arena[2] = 3, arena[3] = 4;
  Floats constants = {1, 1, 1, 1, 0};
  run(Op::CONVTRANSPOSEF32, arena, constants,
      CT(0, 0, at(4), at(4), 1, 2, 2, 1, 2, 2, 4, 4, 1, 2, 2, 1, 1));
  const Floats expected = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
  EXPECT_TRUE(sameBits(expected, Floats(arena.begin() + 4, arena.end())));
}

TEST(ConvTransposeF32, EmptyInputStillZeroesAndAddsBias) {
  Floats arena(8, kUntouched);
  Floats constants = {0.5f, -2};
  run(Op::CONVTRANSPOSEF32, arena, constants,
      CT(0, 0, 0, 0, 1, 0, 2, 1, 1, 1, 2, 1, 2, 1, 1, 0, 0));
  EXPECT_TRUE(sameBits({0.5f, -2, 0.5f, -2, kUntouched, kUntouched, kUntouched, kUntouched}, arena));
}

TEST(ConvTransposeF32, BatchZeroWritesNothing) {
  Floats arena(8, kUntouched);
  Floats constants(8, 1.0f);
  run(Op::CONVTRANSPOSEF32, arena, constants,
      CT(0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 0, 0));
  EXPECT_TRUE(sameBits(Floats(8, kUntouched), arena));
}

// Gather form of the same definition: every output adds, in the loop-nest
// order (input row, column, channel, kernel row, column), the fused products
// of the inputs that reach it, then its bias.
Floats gatherConvTranspose(const Floats& in, const Floats& w, const Floats& bias, const CT& p) {
  const int64_t N = p.batch(), Hi = p.input_height(), Wi = p.input_width(), Ci = p.input_channels();
  const int64_t KH = p.kernel_height(), KW = p.kernel_width();
  const int64_t Ho = p.output_height(), Wo = p.output_width(), Co = p.output_channels();
  Floats out(size_t(N * Ho * Wo * Co));
  for (int64_t b = 0; b < N; ++b)
    for (int64_t oy = 0; oy < Ho; ++oy)
      for (int64_t ox = 0; ox < Wo; ++ox)
        for (int64_t o = 0; o < Co; ++o) {
          float acc = 0.0f;
          for (int64_t y = 0; y < Hi; ++y)
            for (int64_t x = 0; x < Wi; ++x)
              for (int64_t i = 0; i < Ci; ++i)
                for (int64_t ky = 0; ky < KH; ++ky)
                  for (int64_t kx = 0; kx < KW; ++kx)
                    if (p.row_origin() + y * p.stride_height() - ky == oy &&
                        p.column_origin() + x * p.stride_width() - kx == ox)
                      acc = std::fma(in[size_t(((b * Hi + y) * Wi + x) * Ci + i)],
                                     w[size_t(((o * KH + ky) * KW + kx) * Ci + i)], acc);
          out[size_t(((b * Ho + oy) * Wo + ox) * Co + o)] = acc + bias[size_t(o)];
        }
  return out;
}

TEST(ConvTransposeF32, MatchesGatherFormOnRandomShapes) {
  std::mt19937 rng(6);
  for (int round = 0; round < 25; ++round) {
    std::uniform_int_distribution<int32_t> small(1, 3), k(1, 4), c(1, 6), co(1, 20), s(1, 3), o(-2, 2);
    const int32_t N = small(rng), Hi = small(rng) + 1, Wi = small(rng) + 1, Ci = c(rng);
    const int32_t KH = k(rng), KW = k(rng), Co = co(rng), SH = s(rng), SW = s(rng);
    const int32_t Ho = Hi * SH + small(rng) - 1, Wo = Wi * SW + small(rng) - 1;
    const CT p(0, 0, at(Co * KH * KW * Ci), at(N * Hi * Wi * Ci), N, Hi, Wi, Ci, KH, KW, Ho, Wo,
               Co, SH, SW, o(rng) + 1, o(rng) + 1);
    Floats in = randomFloats(size_t(N * Hi * Wi * Ci), rng, 0);
    Floats constants = randomFloats(size_t(Co * KH * KW * Ci + Co), rng, 0);
    Floats arena = in;
    arena.resize(in.size() + size_t(N * Ho * Wo * Co), kUntouched);
    run(Op::CONVTRANSPOSEF32, arena, constants, p);
    const Floats w(constants.begin(), constants.begin() + Co * KH * KW * Ci);
    const Floats bias(constants.begin() + Co * KH * KW * Ci, constants.end());
    EXPECT_TRUE(sameBits(gatherConvTranspose(in, w, bias, p), Floats(arena.begin() + long(in.size()), arena.end())))
        << "round " << round;
  }
}

TEST(ConvTransposeF32, MatchesReferenceOnSpecialValuesAndOverlap) {
  std::mt19937 rng(12);
  // 1x3x3x5 input, 3x3 kernel, 17 output channels, stride 2: 1x6x6x17 output.
  const int32_t in = 45, w = 17 * 9 * 5, out = 6 * 6 * 17;
  for (int32_t out_at : {in, 20, 0}) {  // after the input, overlapping it, on it
    Floats arena = randomFloats(size_t(in + out + 4), rng, 3);
    const Floats constants = randomFloats(size_t(w + 17), rng, 3);
    Floats expected = arena;
    kalvex::ref::convTransposeF32(expected.data(), constants.data(), constants.data() + w,
                                  expected.data() + out_at,
                                  {1, 3, 3, 5, 3, 3, 6, 6, 17, 2, 2, 1, 1});
    run(Op::CONVTRANSPOSEF32, arena, constants,
        CT(0, 0, at(w), at(out_at), 1, 3, 3, 5, 3, 3, 6, 6, 17, 2, 2, 1, 1));
    EXPECT_TRUE(sameBits(expected, arena)) << out_at;
  }
}

TEST(ConvTransposeF32, Footprint) {
  struct Case {
    const char* name;
    CT p;
    std::string problem;
  } cases[] = {
      // Input 1x2x2x3 (48 bytes), weights 2x2x2x3 (96 bytes), output 1x4x4x2 (128 bytes).
      {"fits", CT(0, 0, 96, 48, 1, 2, 2, 3, 2, 2, 4, 4, 2, 2, 2, 1, 1), ""},
      {"output past the end", CT(0, 0, 96, 73, 1, 2, 2, 3, 2, 2, 4, 4, 2, 2, 2, 1, 1), "writes past the activation area"},
      {"input past the end", CT(160, 0, 96, 0, 1, 2, 2, 3, 2, 2, 4, 4, 2, 2, 2, 1, 1), "reads past the activation area"},
      {"weights past the end", CT(0, 12, 96, 48, 1, 2, 2, 3, 2, 2, 4, 4, 2, 2, 2, 1, 1), "reads past the constants"},
      {"bias past the end", CT(0, 0, 100, 48, 1, 2, 2, 3, 2, 2, 4, 4, 2, 2, 2, 1, 1), "reads past the constants"},
      {"batch 0 touches nothing", CT(9999, 9999, 9999, 9999, 0, 2, 2, 3, 2, 2, 4, 4, 2, 2, 2, 1, 1), ""},
      {"no input reads no weights", CT(9999, 9999, 96, 48, 1, 0, 2, 3, 2, 2, 4, 4, 2, 2, 2, 1, 1), ""},
      // A 5x1x1 input with row stride 2^30: input row 4 reaches output row
      // 1 + 2^32, which 32-bit arithmetic would wrap onto row 1.
      {"tap rows beyond 32 bits", CT(0, 0, 32, 48, 1, 5, 1, 1, 2, 2, 4, 4, 2, 1 << 30, 2, 1, 1),
       "has extents that overflow"},
      {"tap columns beyond 32 bits", CT(0, 0, 32, 48, 1, 1, 5, 1, 2, 2, 4, 4, 2, 2, 1 << 30, 1, 1),
       "has extents that overflow"},
      {"tap rows below 32 bits", CT(0, 0, 32, 48, 1, 1, 5, 1, 2, 2, 4, 4, 2, 2, 2, INT_MIN, 1),
       "has extents that overflow"},
      {"far origins within 32 bits", CT(0, 0, 32, 48, 1, 5, 1, 1, 2, 2, 4, 4, 2, -1000, 2, INT_MAX, INT_MIN + 1), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(footprintOf(Op::CONVTRANSPOSEF32, c.p, 200, 104), c.problem) << c.name;
}

}  // namespace
