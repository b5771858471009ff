// Differential tests: every vector path gives the reference bytes, on random
// shapes (tiles, tails, column blocks), extreme zero points, scales, biases,
// multipliers and shifts.
#include "host_kernels/quant/QuantKernels.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using kalvex::quant::DepthwiseArgs;
using kalvex::quant::Finish;
using kalvex::quant::MatmulArgs;
using kalvex::quant::Requant;

void vectorMatmul(const MatmulArgs& m) {
#if defined(__x86_64__)
  kalvex::quant::avx2::matmul(m);
#elif defined(__aarch64__)
  kalvex::quant::neon::matmul(m);
#endif
}

void vectorDepthwise(const DepthwiseArgs& d) {
#if defined(__x86_64__)
  kalvex::quant::avx2::depthwise(d);
#elif defined(__aarch64__)
  kalvex::quant::neon::depthwise(d);
#endif
}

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
  if (!kalvex::quant::haveVectorPath()) GTEST_SKIP() << "no vector path on this CPU";
  std::fesetround(FE_TONEAREST);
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
    vectorMatmul(args);
    ASSERT_EQ(actual, expected) << "iter " << iter << " M=" << M << " K=" << K << " N=" << N
                                << " mode=" << int(mode);
  }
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
  kalvex::quant::matmul(args);
  EXPECT_EQ(fast, ref);
}

TEST(QuantDepthwiseVector, MatchesReferenceBitForBit) {
  if (!kalvex::quant::haveVectorPath()) GTEST_SKIP() << "no vector path on this CPU";
  std::fesetround(FE_TONEAREST);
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
    vectorDepthwise(args);
    ASSERT_EQ(actual, expected) << "iter " << iter << " P=" << P << " T=" << T << " C=" << C;
  }
}

}  // namespace
