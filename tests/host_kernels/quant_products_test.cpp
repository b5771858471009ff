// Differential tests: every vector path gives the reference bytes, on random
// shapes (tiles, tails, column blocks), extreme zero points, scales, biases,
// multipliers and shifts; and the choice of path follows the CPU.
#include "host_kernels/quant/QuantKernels.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "isa_choices.h"

namespace {

using kalvex::quant::DepthwiseArgs;
using kalvex::quant::Finish;
using kalvex::quant::MatmulArgs;
using kalvex::quant::Requant;

using kalvex::cpu::Family;
using kalvex::cpu::Isa;

template <typename T>
void put(std::vector<uint8_t>& v, size_t i, T x) {
  std::memcpy(v.data() + i * sizeof(T), &x, sizeof(T));
}

// Random per-channel tables and requantisation parameters, with the ends of
// every range drawn often.
struct Tables {
  std::vector<uint8_t> bias, scales, mult, left, right, wzp;
  Finish finish{};

  Tables(std::mt19937& rng, Requant mode, int channels) {
    bias.resize(4 * channels + 4);
    scales.resize(4 * channels + 4);
    mult.resize(4 * channels + 4);
    left.resize(4 * channels + 4);
    right.resize(4 * channels + 4);
    wzp.resize(2 * channels + 2);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float extremes[] = {1e-9f, 1e-5f, 0.001f, 0.0137f, 0.5f, 1.0f, 3.7e3f, inf, -inf, nan, -0.02f};
    for (int n = 0; n < channels; ++n) {
      const int32_t biases[] = {0, std::numeric_limits<int32_t>::max(),
                                std::numeric_limits<int32_t>::min(), -2147483647,
                                static_cast<int32_t>(rng()), static_cast<int32_t>(rng() % 20001) - 10000};
      put<int32_t>(bias, n, biases[pick(6)]);
      put<float>(scales, n, pick(4) ? std::ldexp(float(rng() % 1000) / 1000.0f, -pick(20)) : extremes[pick(11)]);
      const int32_t mults[] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                               1073741824, -1073741824, static_cast<int32_t>(rng())};
      put<int32_t>(mult, n, mults[pick(5)]);
      put<int32_t>(left, n, pick(3) ? pick(4) : pick(40));
      put<int32_t>(right, n, pick(2) ? 4 + pick(16) : pick(40));
      const int16_t zps[] = {-32768, -32513, -32512, 32767, 0, 128, 255, static_cast<int16_t>(rng())};
      put<int16_t>(wzp, n, zps[pick(8)]);
    }
    const int16_t ozs[] = {-32768, 32767, 0, 128, 255, static_cast<int16_t>(rng() % 300)};
    const float scale = pick(4) ? std::ldexp(float(rng() % 1000) / 1000.0f, -pick(24)) : extremes[pick(11)];
    finish = Finish{mode,       bias.data(), scale,       scales.data(),
                    mult.data(), left.data(), right.data(), ozs[pick(6)]};
  }
};

int16_t pickZeroPoint(std::mt19937& rng) {
  // -32512 is the lowest zero point whose differences with bytes fit in 16 bits.
  const int16_t zps[] = {-32768, -32513, -32512, 32767, 0, 1, 127, 128, 255,
                         static_cast<int16_t>(rng() % 256)};
  return zps[rng() % 10];
}

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  const int flavour = rng() % 4;
  for (auto& b : v) b = flavour == 0 ? 255 : flavour == 1 ? (rng() % 2 ? 0 : 255) : rng();
  return v;
}

TEST(QuantMatmulVector, MatchesReferenceBitForBit) {
  std::fesetround(FE_TONEAREST);
  isatest::forEachVectorPath(Family::Quant, [] {
    std::mt19937 rng(7);
    const Requant modes[] = {Requant::Float, Requant::FloatPerAxis, Requant::Int};
    for (int iter = 0; iter < 600; ++iter) {
      const int M = 1 + rng() % 11;
      // Depths past 2048 cross the vector path's depth blocks.
      const int K = iter % 10 == 0   ? 0
                    : iter % 25 == 1 ? 2030 + static_cast<int>(rng() % 2200)
                                     : static_cast<int>(rng() % (iter % 3 == 0 ? 300 : 70));
      const int N = 1 + rng() % (iter % 4 == 0 ? 230 : 40);
      const Requant mode = modes[iter % 3];
      const bool perAxisZero = mode == Requant::FloatPerAxis;
      Tables t(rng, mode, N);
      const auto a = randomBytes(rng, size_t(M) * K + 1);
      const auto w = randomBytes(rng, size_t(N) * K + 1);
      std::vector<uint8_t> expected(size_t(M) * N, 0xA5), actual(size_t(M) * N, 0x5A);
      MatmulArgs args{a.data(), w.data(), expected.data(), M, K, N, pickZeroPoint(rng),
                      pickZeroPoint(rng), perAxisZero ? t.wzp.data() : nullptr, t.finish};
      kalvex::quant::matmulReference(args);
      args.out = actual.data();
      kalvex::quant::matmul(args);
      ASSERT_EQ(actual, expected) << "iter " << iter << " M=" << M << " K=" << K << " N=" << N
                                  << " mode=" << int(mode);
    }
  });
}

TEST(QuantMatmulVector, SumsWrapPastTheRangeOfOneLane) {
  // 255 * (0 - 128) over a depth of 1.1 million leaves 32 bits in every
  // vector lane: only wrapping lane sums (never saturating ones) give the
  // reference's wrapped sum, here one that requantises to a mid-range byte.
  std::fesetround(FE_TONEAREST);
  const int K = 1100000;
  const std::vector<uint8_t> a(K, 255), w(2 * size_t(K), 0), bias(8, 0);
  Finish finish{Requant::Float, bias.data(), -1e-7f, nullptr, nullptr, nullptr, nullptr, 0};
  std::vector<uint8_t> expected(2, 0xA5), actual(2, 0x5A);
  MatmulArgs args{a.data(), w.data(), expected.data(), 1, K, 2, 0, 128, nullptr, finish};
  kalvex::quant::matmulReference(args);
  ASSERT_EQ(expected[0], 154);
  args.out = actual.data();
  isatest::forEachVectorPath(Family::Quant, [&] {
    actual.assign(2, 0x5A);
    kalvex::quant::matmul(args);
    EXPECT_EQ(actual, expected);
  });
}

TEST(QuantMatmulVector, OverlappingOutputTakesTheReference) {
  // Output written over the input rows: only the element order gives the
  // reference bytes, so the dispatcher must not take the tiled path.
  std::fesetround(FE_TONEAREST);
  std::mt19937 rng(3);
  const int M = 9, K = 20, N = 20;
  Tables t(rng, Requant::Int, N);
  const auto w = randomBytes(rng, size_t(N) * K);
  std::vector<uint8_t> ref(size_t(M) * K + size_t(M) * N), fast;
  for (auto& b : ref) b = rng();
  fast = ref;
  MatmulArgs args{ref.data(), w.data(), ref.data() + 3, M, K, N, 3, 5, nullptr, t.finish};
  kalvex::quant::matmulReference(args);
  args.a = fast.data();
  args.out = fast.data() + 3;
  const std::vector<uint8_t> before = fast;
  isatest::forEachVectorPath(Family::Quant, [&] {
    fast = before;
    kalvex::quant::matmul(args);
    EXPECT_EQ(fast, ref);
  });
}

TEST(QuantDepthwiseVector, MatchesReferenceBitForBit) {
  std::fesetround(FE_TONEAREST);
  isatest::forEachVectorPath(Family::Quant, [] {
    std::mt19937 rng(11);
    const Requant modes[] = {Requant::Float, Requant::FloatPerAxis, Requant::Int};
    for (int iter = 0; iter < 400; ++iter) {
      const int M = iter % 5 == 0 ? 2 : 1;
      const int C = M * (1 + rng() % 40);
      const int T = iter % 9 == 0 ? 0 : 1 + rng() % 30;
      const int P = 1 + rng() % 12;
      const int cin = C / M;
      const int S = T * cin + static_cast<int>(rng() % 5);
      const Requant mode = modes[iter % 3];
      Tables t(rng, mode, C);
      const auto in = randomBytes(rng, size_t(P) * S + size_t(T) * cin + 8);
      const auto w = randomBytes(rng, size_t(C) * T + 1);
      std::vector<uint8_t> expected(size_t(P) * C, 0xA5), actual(size_t(P) * C, 0x5A);
      DepthwiseArgs args{in.data(), w.data(), expected.data(), P, S, T, C, M,
                         pickZeroPoint(rng), pickZeroPoint(rng),
                         mode == Requant::FloatPerAxis ? t.wzp.data() : nullptr, t.finish};
      kalvex::quant::depthwiseReference(args);
      args.out = actual.data();
      kalvex::quant::depthwise(args);
      ASSERT_EQ(actual, expected) << "iter " << iter << " P=" << P << " T=" << T << " C=" << C;
    }
  });
}

std::string joined(const kalvex::cpu::Choices& choices) {
  std::string text;
  for (Isa isa : choices) text += std::string(text.empty() ? "" : ",") + kalvex::cpu::isaName(isa);
  return text;
}

TEST(CpuFeatures, ForcingTakesOnlyWhatTheCpuRuns) {
  for (Family family : {Family::Float, Family::Quant}) {
    const kalvex::cpu::Choices c = kalvex::cpu::choices(family);
    ASSERT_GE(c.count, 1);
    EXPECT_EQ(c.isa[c.count - 1], Isa::Scalar);
    EXPECT_EQ(kalvex::cpu::chosen(family), c.isa[0]) << "the best choice by default";
    EXPECT_TRUE(kalvex::cpu::force(family, Isa::Scalar));
    EXPECT_EQ(kalvex::cpu::chosen(family), Isa::Scalar);
    // An instruction set of the other architecture is never a choice.
#if defined(__x86_64__)
    EXPECT_FALSE(kalvex::cpu::force(family, Isa::Neon));
#else
    EXPECT_FALSE(kalvex::cpu::force(family, Isa::Avx2));
#endif
    EXPECT_EQ(kalvex::cpu::chosen(family), Isa::Scalar) << "a refused choice changes nothing";
    kalvex::cpu::clearForced();
    EXPECT_EQ(kalvex::cpu::chosen(family), c.isa[0]);
  }
  // The float kernels have no path that needs the 8-bit extensions.
  for (Isa isa : kalvex::cpu::choices(Family::Float)) EXPECT_NE(isa, Isa::NeonDot);
}

// The emulated runs name the choices their CPU model must give, so that a
// detection that always or never finds an extension fails instead of
// leaving one path untested.
TEST(CpuFeatures, ChoicesOfTheEmulatedCpu) {
  const char* expected = std::getenv("ZQ_EXPECT_QUANT_CHOICES");
  if (expected == nullptr) GTEST_SKIP() << "not an emulated run";
  EXPECT_EQ(joined(kalvex::cpu::choices(Family::Quant)), expected);
}

}  // namespace
