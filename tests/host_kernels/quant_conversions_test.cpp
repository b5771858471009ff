// Differential tests: the vector paths of SUMQ8, the whole-tensor conversions
// and the transposed convolution give the reference bytes, for random lengths
// (tails included), extreme zero points, multipliers and scales, and every
// rounding mode where the kernel rounds in the thread's mode.
#include "host_kernels/quant/QuantKernels.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace kalvex::quant;

// Calls the vector path by name rather than the general sumQ8, so a mismatch points at that path.
// With neither architecture macro defined the body is empty and the output keeps its fill, so the
// comparing tests check haveVectorPath() first.
void vectorSumQ8(const SumQ8Args& a) {
#if defined(__x86_64__)
  avx2::sumQ8(a);
#elif defined(__aarch64__)
  neon::sumQ8(a);
#endif
}
void vectorConvert(const ConvertArgs& a) {
#if defined(__x86_64__)
  avx2::convert(a);
#elif defined(__aarch64__)
  neon::convert(a);
#endif
}
void vectorConvTranspose(const ConvTransposeArgs& a) {
#if defined(__x86_64__)
  avx2::convTranspose(a);
#elif defined(__aarch64__)
  neon::convTranspose(a);
#endif
}

struct RoundingMode {
  // This initialiser runs before the constructor body, so it holds the mode from before
  // fesetround.
  int saved = std::fegetround();
  explicit RoundingMode(int mode) { std::fesetround(mode); }
  ~RoundingMode() { std::fesetround(saved); }
};

// Two draws in three give a finite scale in [0, 1): k / 10000 divided by a power of two up to
// 2^11, so k = 5000 with exponent -1 gives 0.25. The rest come from the extremes, among them NaN,
// both infinities and a negative scale.
float pickScale(std::mt19937& rng) {
  const float extremes[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 0.0f, 1e-30f, 1e30f, -0.37f,
                           0.5f, 1.0f};
  return rng() % 3 ? std::ldexp(float(rng() % 10000) / 10000.0f, -int(rng() % 12))
                   : extremes[rng() % 9];
}

// Mixes the int16 limits with ordinary 8-bit zero points. The array draws its random entry even
// when another is picked, so each call takes two numbers from the generator.
int32_t pickZero(std::mt19937& rng) {
  const int32_t z[] = {-32768, 32767, 0, 128, 255, int32_t(rng() % 256)};
  return z[rng() % 6];
}

TEST(QuantConversionVector, SumQ8MatchesReference) {
  if (!haveVectorPath()) GTEST_SKIP() << "no vector path on this CPU";
  RoundingMode nearest(FE_TONEAREST);
  std::mt19937 rng(5);
  for (int iter = 0; iter < 500; ++iter) {
    const int n = rng() % 70;
    // The extra byte keeps the 0xA5 fill, so a vector path that writes past n shows up in the
    // whole-vector comparison. It also keeps the buffers non-empty when n is 0.
    std::vector<uint8_t> a(n + 1), b(n + 1), expected(n + 1, 0xA5), actual(n + 1, 0xA5);
    for (int i = 0; i < n; ++i) a[i] = rng(), b[i] = rng();
    // The int32 limits make the weighted sum leave the 32-bit range, so both paths must treat
    // overflow alike.
    const int32_t mults[] = {1, -1, 2147483647, -2147483647 - 1, int32_t(rng()), int32_t(rng() % 64)};
    SumQ8Args args{a.data(), b.data(), expected.data(), n, pickZero(rng), pickZero(rng),
                   mults[rng() % 6], mults[rng() % 6], pickScale(rng), pickZero(rng)};
    sumQ8Reference(args);
    // Only the output pointer changes between the two runs; both see the same inputs and
    // parameters.
    args.out = actual.data();
    vectorSumQ8(args);
    ASSERT_EQ(actual, expected) << "iter " << iter;
  }
}

TEST(QuantConversionVector, ConversionsMatchReferenceInEveryMode) {
  if (!haveVectorPath()) GTEST_SKIP() << "no vector path on this CPU";
  std::mt19937 rng(9);
  const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  const Conversion kinds[] = {Conversion::QuantizeF32, Conversion::QuantizeQ32,
                              Conversion::DequantizeQ8, Conversion::DequantizeQ32};
  const float extremes[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 2.5f, -2.5f, 3.5f, 1e30f,
                            -1e30f, 2147483648.0f, 65535.5f, -0.0f};
  for (int iter = 0; iter < 800; ++iter) {
    // The kind changes on each iteration and the mode every four, so all pairings come round every
    // 16 iterations. Iteration 6, for example, is DequantizeQ8 under FE_UPWARD.
    const Conversion kind = kinds[iter % 4];
    // QUANTIZEQ32 always runs in round-to-nearest (it sets the mode itself).
    RoundingMode mode(kind == Conversion::QuantizeQ32 ? FE_TONEAREST : modes[(iter / 4) % 4]);
    const int n = rng() % 40;
    // Four bytes per element fit the widest input and output of the four kinds. Kinds that write
    // single bytes leave the rest at 0xA5, which the comparison also covers.
    std::vector<uint8_t> in(4 * n + 4), expected(4 * n + 4, 0xA5), actual(4 * n + 4, 0xA5);
    for (int i = 0; i < n; ++i) {
      if (kind == Conversion::QuantizeF32) {
        // Multiples of 1/8 up to 125000 are exact in a float, so scales such as 1 and 0.5 produce
        // true halfway cases, where the rounding modes differ.
        const float x = rng() % 4 ? (float(int32_t(rng() % 2000001) - 1000000) / 8.0f)
                                  : extremes[rng() % 11];
        std::memcpy(&in[4 * i], &x, 4);
      } else if (kind == Conversion::QuantizeQ32) {
        const int32_t x = rng() % 4 ? int32_t(rng()) : int32_t(rng() % 1001) - 500;
        std::memcpy(&in[4 * i], &x, 4);
      } else {
        in[i] = rng();
      }
    }
    ConvertArgs args{kind, in.data(), expected.data(), n, pickZero(rng), pickScale(rng)};
    convertReference(args);
    args.out = actual.data();
    vectorConvert(args);
    ASSERT_EQ(actual, expected) << "iter " << iter << " kind " << int(kind);
  }
}

TEST(QuantConversionVector, ConvTransposeMatchesReference) {
  if (!haveVectorPath()) GTEST_SKIP() << "no vector path on this CPU";
  std::mt19937 rng(13);
  for (int iter = 0; iter < 300; ++iter) {
    ConvTransposeArgs c{};
    c.batch = 1 + rng() % 2;
    c.input_height = 1 + rng() % 3;
    c.input_width = 1 + rng() % 3;
    c.input_channels = 1 + rng() % 40;
    // Every 17th iteration has no kernel rows. The weight count is then 0, and the spare byte in w
    // keeps its buffer non-empty.
    c.kernel_height = iter % 17 == 0 ? 0 : 1 + rng() % 3;
    c.kernel_width = 1 + rng() % 3;
    c.output_height = 1 + rng() % 7;
    c.output_width = 1 + rng() % 7;
    c.output_channels = 1 + rng() % 9;
    c.stride_height = rng() % 3;
    c.stride_width = 1 + rng() % 2;
    // Origins and output extents are drawn independently of the input shape, so taps can land
    // outside the output on either side and have to be dropped the same way by both paths.
    c.row_origin = int32_t(rng() % 5) - 2;
    c.column_origin = int32_t(rng() % 5) - 1;
    c.input_zero_point = pickZero(rng);
    c.weights_zero_point = pickZero(rng);
    const size_t in_n = size_t(c.batch) * c.input_height * c.input_width * c.input_channels;
    const size_t w_n = size_t(c.output_channels) * c.kernel_height * c.kernel_width * c.input_channels;
    const size_t out_n = size_t(c.batch) * c.output_height * c.output_width * c.output_channels;
    std::vector<uint8_t> in(in_n), w(w_n + 1), bias(4 * c.output_channels);
    for (auto& v : in) v = rng();
    for (auto& v : w) v = rng();
    for (auto& v : bias) v = rng();
    // Outputs are int32, four bytes each, and the last four bytes stay 0xA5 unless a path writes
    // too far.
    std::vector<uint8_t> expected(4 * out_n + 4, 0xA5), actual(4 * out_n + 4, 0xA5);
    c.in = in.data();
    c.w = w.data();
    c.bias = bias.data();
    c.out = expected.data();
    convTransposeReference(c);
    c.out = actual.data();
    vectorConvTranspose(c);
    ASSERT_EQ(actual, expected) << "iter " << iter;
  }
}

TEST(QuantConversionVector, InPlaceAndShiftedOutputsKeepElementOrder) {
  RoundingMode nearest(FE_TONEAREST);
  std::vector<uint8_t> data(64), ref;
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37);
  const uint8_t b[64] = {};
  // With shift 1 each result overwrites the next input. Element 0 turns 0 into 7, and element 1
  // must then start from that 7 instead of the original 37, so a path that loads a whole block
  // before storing would differ.
  for (int shift : {0, 1}) {
    ref = data;
    std::vector<uint8_t> fast = data;
    SumQ8Args args{ref.data(), b, ref.data() + shift, 40, 0, 0, 3, 1, 0.5f, 7};
    sumQ8Reference(args);
    // Input and output both move to the second copy, since they have to overlap within the same
    // buffer.
    args.a = fast.data();
    args.out = fast.data() + shift;
    sumQ8(args);
    EXPECT_EQ(fast, ref) << "output shifted by " << shift;
  }
}

}  // namespace
