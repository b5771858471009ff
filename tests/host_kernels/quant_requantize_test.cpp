// The two requantisations and the target-defined conversions, alone.
#include "host_kernels/requantize.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>

namespace {

using namespace kalvex::quant;

// Pins down the arithmetic that turns 32-bit sums into output bytes, using tables of inputs with
// exact results. The integer route scales by a left shift, a rounding high multiply and a rounding
// right shift, then adds the zero point and clamps to 0..255. The float route multiplies by one or
// two factors, rounds, adds the zero point and clamps the same way. The remaining tests cover the
// clamped bias sum, and conversions and divisions whose plain C++ form is undefined for some of
// these inputs.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kHalf = 1073741824;  // 0.5 as a fixed-point multiplier

// The fields apply in order: x is shifted left, multiplied by multiplier / 2^31, then divided by
// 2^right. For {100, kHalf, 32, 33} the shifts count as 0 and 1, so 100 becomes 50 and then 25.
struct FixedCase {
  int32_t x, multiplier, left, right;
  int32_t expected;
};

TEST(FixedPointScale, Table) {
  // The two steps break ties differently, so they can't be merged into one rounding. With kHalf
  // the tie falls in the multiply: -2.5 gives -2. With kMax, a multiplier just below one, -5
  // survives the multiply and the tie falls in the divide: -2.5 gives -3.
  const FixedCase cases[] = {
      // The doubling high multiply: halves toward positive infinity.
      {5, kHalf, 0, 0, 3},
      {-5, kHalf, 0, 0, -2},
      {100, kHalf, 0, 0, 50},
      // The rounding divide: halves away from zero.
      {5, kMax, 0, 1, 3},
      {-5, kMax, 0, 1, -3},
      {-7, kMax, 0, 1, -4},
      // The one product that does not fit saturates.
      {kMin, kMin, 0, 0, kMax},
      {1, kMin, 31, 0, kMax},  // 1 << 31 wraps to INT_MIN
      {kMax, kMax, 0, 0, 2147483646},
      {kMin, kMax, 0, 0, -2147483647},
      {kMax, kMin, 0, 0, -2147483647},
      // Negative multipliers.
      {100, -kHalf, 0, 0, -50},
      {5, -kHalf, 0, 0, -2},
      {-5, -kHalf, 0, 0, 3},
      // Left shift wraps to its low 32 bits.
      {3, kHalf, 31, 0, -1073741824},
      {0x40000001, kHalf, 2, 0, 2},
      // Right shift 31.
      {1, kMin, 31, 31, 1},
      {kMin, kMax, 0, 31, -1},
      {kHalf, kMax, 0, 31, 1},
      {kHalf - 2, kMax, 0, 31, 0},
      // Shifts count modulo 32.
      {100, kHalf, 32, 33, 25},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixedPointScale(c.x, c.multiplier, c.left, c.right), c.expected)
        << "x=" << c.x << " m=" << c.multiplier << " l=" << c.left << " r=" << c.right;
  }
}

// At shift 31, kHalf is exactly one half and gives 1, while kHalf - 1 lies just below and gives 0.
// Shift 0 must leave the value alone, with no rounding term added.
TEST(RoundingDivideByPOT, HalvesAwayFromZeroAtEveryWidth) {
  struct Case {
    int32_t x, r, expected;
  } const cases[] = {
      {kHalf, 31, 1},  {-kHalf, 31, -1}, {kHalf - 1, 31, 0}, {-kHalf + 1, 31, 0},
      {kMin, 31, -1},  {kMax, 31, 1},    {7, 0, 7},          {-7, 0, -7},
      {6, 2, 2},       {-6, 2, -2},      {5, 2, 1},          {-5, 2, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(roundingDivideByPOT(c.x, c.r), c.expected) << c.x << " >> " << c.r;
}

struct IntByteCase {
  int32_t x, multiplier, left, right;
  int16_t zero_point;
  uint8_t expected;
};

TEST(RequantizeInt, ZeroPointAndClamp) {
  // The zero point joins after scaling and before the clamp: -5 * 0.5 rounds to -2, and -2 + 10 is
  // 8. The pair with 600 brackets the upper bound, as 300 - 45 is 255 and 300 - 46 is 254.
  const IntByteCase cases[] = {
      {5, kHalf, 0, 0, 0, 3},
      {-5, kHalf, 0, 0, 0, 0},
      {-5, kHalf, 0, 0, 10, 8},
      {5, -kHalf, 0, 0, 10, 8},
      {0, kHalf, 0, 0, -32768, 0},
      {0, kHalf, 0, 0, 32767, 255},
      {600, kHalf, 0, 0, -45, 255},
      {600, kHalf, 0, 0, -46, 254},
      // Scaled values at the int32 limits keep their sign when the zero point
      // is added (a wrapping addition would flip them to the other end).
      {kMin, kMin, 0, 0, 32767, 255},
      {kMin, kMax, 0, 0, -32768, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(requantizeInt(c.x, c.multiplier, c.left, c.right, c.zero_point), c.expected)
        << "x=" << c.x << " m=" << c.multiplier << " z=" << c.zero_point;
}

struct FloatCase {
  int32_t v;
  float factor;
  int16_t zero_point;
  uint8_t expected;
};

TEST(RequantizeFloat, OneFactor) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Ties go to the even integer, so 2.5 gives 2 and 3.5 gives 4. Rounding comes before the zero
  // point: -0.5 rounds to 0 and plus 1 gives 1, whereas rounding 0.5 would give 0. A NaN product,
  // including 0 * inf, yields byte 0 without the zero point of 100.
  const FloatCase cases[] = {
      {5, 0.5f, 0, 2},          {7, 0.5f, 0, 4},          {-4, 0.1f, 0, 0},
      {300, 1.0f, 0, 255},      {3, 0.5f, 10, 12},        {-1, 0.5f, 1, 1},
      {0, 1.0f, -32768, 0},     {0, 1.0f, 32767, 255},    {200, 1.0f, -32768, 0},
      {kMax, 1.0f, -32768, 255}, {kMin, 1.0f, 32767, 0},  {kMax, 1e-7f, 0, 215},
      {1, nan, 100, 0},         {0, inf, 100, 0},         {1, inf, 0, 255},
      {-1, inf, 255, 0},        {1, -inf, 255, 0},        {-1, -inf, 0, 255},
  };
  for (const auto& c : cases)
    EXPECT_EQ(requantizeFloat(c.v, c.factor, c.zero_point), c.expected)
        << "v=" << c.v << " f=" << c.factor << " z=" << c.zero_point;
}

TEST(RequantizeFloat, TwoFactorsRoundTwice) {
  const float f1 = 2.5f;
  const float f2 = 0x1.8f5c2ap-2f;
  // (60 * 2.5) * f2 rounds up to 58.5000038, the folded factor to below 58.5.
  EXPECT_EQ(requantizeFloat(60, f1, f2, 0), 59);
  // Folding the factors saves a multiplication but also drops one rounding, which moves this
  // result from 59 to 58.
  EXPECT_EQ(requantizeFloat(60, f1 * f2, 0), 58);
  EXPECT_EQ(requantizeFloat(1, std::numeric_limits<float>::quiet_NaN(), 1.0f, 7), 0);
}

// The lower bound is -kMax rather than kMin, so even kMin + 0 moves up by one. The sum must not
// wrap before the clamp: kMax + kMax stays at kMax.
TEST(ClampBiasSum, SymmetricBounds) {
  struct Case {
    int32_t bias, sum, expected;
  } const cases[] = {
      {kMax, 1, kMax}, {kMax, kMax, kMax}, {kMin, 0, -kMax}, {kMin, -1, -kMax},
      {-kMax, 0, -kMax}, {5, -3, 2},       {kMin, kMax, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clampBiasSum(c.bias, c.sum), c.expected) << c.bias << " + " << c.sum;
}

TEST(TargetDefinedConversions, FloatToInt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 2147483520 is the largest float below 2^31, so it converts exactly, while the next float, 2^31
  // itself, saturates to kMax.
  struct Case {
    float x;
    int32_t expected;
  } const cases[] = {
      {nan, 0},           {inf, kMax},          {-inf, kMin},         {3e9f, kMax},
      {-3e9f, kMin},      {2147483648.0f, kMax}, {-2147483648.0f, kMin}, {2147483520.0f, 2147483520},
      {-2.7f, -2},        {2.7f, 2},            {-0.0f, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(truncToInt32Sat(c.x), c.expected) << c.x;
}

TEST(TargetDefinedConversions, RoundingFollowsTheThreadsMode) {
  // The rounding mode belongs to the thread and outlives the test, so it is put back at the end
  // for the tests that follow.
  const int saved = std::fegetround();
  std::fesetround(FE_UPWARD);
  EXPECT_EQ(roundToInt32Sat(2.1f), 3);
  std::fesetround(FE_DOWNWARD);
  EXPECT_EQ(roundToInt32Sat(2.9f), 2);
  EXPECT_EQ(roundToInt32Sat(-2.1f), -3);
  std::fesetround(FE_TONEAREST);
  EXPECT_EQ(roundToInt32Sat(2.5f), 2);
  EXPECT_EQ(roundToInt32Sat(3.5f), 4);
  EXPECT_EQ(roundToInt32Sat(std::numeric_limits<float>::quiet_NaN()), 0);
  std::fesetround(saved);
}

TEST(TargetDefinedConversions, DivisionNeverTraps) {
  // Division by zero gives 0, and kMin / -1, whose true quotient 2^31 does not fit, gives kMin.
  // Both are undefined for the built-in operator. Other quotients drop the fraction toward zero,
  // so -7 / 2 is -3.
  struct Case {
    int32_t a, b, expected;
  } const cases[] = {
      {7, 0, 0}, {kMin, 0, 0}, {kMin, -1, kMin}, {-7, 2, -3}, {7, -2, -3}, {kMax, -1, -kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(divTrunc(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

}  // namespace
